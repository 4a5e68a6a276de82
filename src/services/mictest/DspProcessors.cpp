/*
 * Puts each DSP unit behind one interface, so a caller can build it by name, run it in place on
 * interleaved floats, retune it and read its metrics. Constructors and `update` both pass the JSON
 * section through the readers of DspParams, so a section means the same at start and later. A
 * retune either reconfigures the unit, sets new parameters on it, or is refused with false, after
 * which the caller builds a new processor. The flat functions at the end add argument checks and
 * text parsing around the same factory. The wrappers take no lock, so `process` and `update` on
 * one processor must not overlap.
 */
#include "services/mictest/DspProcessors.h"

#include "dsp/rnnoise/RnNoiseEngine.h"
#include "dsp/rnnoise/RnNoiseSrcBridge.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace kavo::mictest {

namespace {

// In frames per channel. It is both the largest block the bridge is prepared for and the size the
// work buffer is reserved for.
constexpr uint32_t kRnNoiseMaxFrames = 8192;

class DePopperPlugin final : public PluginProcessor {
public:
    // `update` reads `rate_` and `channels_`, so they are set in the initialiser list before the
    // body calls it.
    DePopperPlugin(const Json& p, int rate, int channels) : rate_(rate), channels_(channels) { update(p); }
    void process(float* d, uint32_t n, uint32_t ch) override { unit_.process(d, n, ch); }
    bool update(const Json& p) override {
        // A retune is a full configure, the same path as construction, which is why the rate and
        // channel count are kept.
        unit_.configure(rate_, channels_, readDePopperParams(p));
        return true;
    }
    Json metrics() const override {
        const auto& m = unit_.metrics();
        return {{"gain_reduction_db", m.gain_reduction_db.get()}, {"fast_db", m.fast_db.get()},
                {"slow_db", m.slow_db.get()}, {"transient_db", m.transient_db.get()},
                {"relative_db", m.relative_db.get()}, {"voice_db", m.voice_db.get()},
                {"pop_score_db", m.pop_score_db.get()}, {"confidence", m.confidence.get()},
                {"rise_db", m.rise_db.get()}, {"target_cut_db", m.target_cut_db.get()}};
    }

private:
    dsp::DePopper unit_;
    int rate_, channels_;
};

// Built and retuned like the de-popper: each update configures the unit again with the stored rate
// and channels.
class DeEsserPlugin final : public PluginProcessor {
public:
    DeEsserPlugin(const Json& p, int rate, int channels) : rate_(rate), channels_(channels) { update(p); }
    void process(float* d, uint32_t n, uint32_t ch) override { unit_.process(d, n, ch); }
    bool update(const Json& p) override {
        unit_.configure(rate_, channels_, readDeEsserParams(p));
        return true;
    }
    Json metrics() const override {
        const auto& m = unit_.metrics();
        return {{"gain_reduction_db", m.gain_reduction_db.get()}, {"detector_db", m.detector_db.get()},
                {"slow_db", m.slow_db.get()}, {"voice_db", m.voice_db.get()},
                {"relative_db", m.relative_db.get()}, {"score_db", m.score_db.get()},
                {"confidence", m.confidence.get()}};
    }

private:
    dsp::DeEsser unit_;
    int rate_, channels_;
};

class LimiterPlugin final : public PluginProcessor {
public:
    LimiterPlugin(const Json& p, int rate, int channels) { unit_.configure(rate, channels, readLimiterParams(p)); }
    void process(float* d, uint32_t n, uint32_t ch) override { unit_.process(d, n, ch); }
    // The look-ahead sizes the unit's buffers: it cannot change in place.
    bool canUpdate(const Json& p) const override {
        // The requested look-ahead is compared after sanitising, against the latency the running
        // unit reports. With 5 ms running, a request for 5 passes and one for 6 does not.
        return std::fabs(readLimiterParams(p).lookahead_ms - unit_.metrics().latency_ms) < 0.0001f;
    }
    bool update(const Json& p) override {
        // Checked again here so that a caller who skipped `canUpdate` still gets a refusal, with
        // the running unit untouched.
        if (!canUpdate(p)) return false;
        unit_.setParams(readLimiterParams(p));
        return true;
    }
    Json metrics() const override {
        const auto m = unit_.metrics();
        return {{"gain_reduction_db", m.gain_reduction_db}, {"latency_ms", m.latency_ms}};
    }

private:
    dsp::Limiter unit_;
};

class CompressorPlugin final : public PluginProcessor {
public:
    // The rate and channels are given once, here; later updates only set parameters.
    CompressorPlugin(const Json& p, int rate, int channels) { unit_.configure(rate, channels, readCompressorParams(p)); }
    void process(float* d, uint32_t n, uint32_t ch) override { unit_.process(d, n, ch); }
    bool update(const Json& p) override {
        unit_.setParams(readCompressorParams(p));
        return true;
    }
    Json metrics() const override { return Json::object(); }

private:
    dsp::Compressor unit_;
};

class NoiseGatePlugin final : public PluginProcessor {
public:
    // The settings go in through the gate's setters first, then configure supplies the rate and
    // channels. Later updates use the setters alone and do not configure again.
    NoiseGatePlugin(const Json& p, int rate, int channels) {
        update(p);
        unit_.configure(rate, channels);
    }
    void process(float* d, uint32_t n, uint32_t ch) override {
        // While switched off the unit is not fed at all: the samples pass unchanged and its
        // detector does not follow the input.
        if (enabled_) unit_.process(d, n, ch);
    }
    bool update(const Json& p) override {
        enabled_ = applyNoiseGateParams(p, unit_);
        return true;
    }
    Json metrics() const override {
        const auto m = unit_.metrics();
        return {{"enabled", enabled_ ? 1 : 0}, {"gate_open", m.gate_open}, {"gain_db", m.gain_db},
                {"env_db", m.env_db}, {"noise_floor_db", m.noise_floor_db},
                {"effective_threshold_db", m.effective_threshold_db}};
    }

private:
    dsp::NoiseGate unit_;
    bool enabled_ = true;
};

// Wet/dry mixing over the noise suppressor with a linear ramp of about 10 ms after a change
// of intensity. Blocks longer than the bridge was prepared for go through it in pieces.
class RnNoisePlugin final : public PluginProcessor {
public:
    RnNoisePlugin(const Json& p, int rate, int channels) : rate_(rate < 2 ? 1 : rate) {
        enabled_ = readBoolParam(p, "enable", true);
        // Current and target mix start equal, so the first block plays at the requested intensity
        // without a ramp.
        currentMix_ = targetMix_ = intensity(p);
        // Reserved up front so that `process` need not allocate for blocks within this size and
        // channel count. A larger block still works, but makes the vector grow during processing.
        work_.reserve(std::size_t(std::max(1, channels)) * kRnNoiseMaxFrames);
        bridge_.Init(rate, channels, kRnNoiseMaxFrames, &engine_);
    }
    void process(float* d, uint32_t n, uint32_t ch) override {
        // With both mixes at zero the result would be the dry signal, so the suppressor is not
        // run. Both must be tested: a zero current mix with a higher target is the start of a ramp
        // up, and a zero target with a higher current mix is a ramp still going down.
        if (!enabled_ || (currentMix_ <= 0.0f && targetMix_ <= 0.0f) || !d || n == 0 || ch == 0) return;
        // Fully wet and settled, the block needs no dry copy and is suppressed directly in the
        // caller's buffer. From 0.999 up the mix counts as full.
        if (rampLeft_ == 0 && currentMix_ >= 0.999f) {
            runBridge(d, n, ch);
            return;
        }
        const std::size_t samples = std::size_t(n) * ch;
        // The suppressor works in place, so it gets the copy while `d` keeps the dry samples for
        // the mix below.
        work_.assign(d, d + samples);
        runBridge(work_.data(), n, ch);
        for (uint32_t f = 0; f < n; ++f) {
            if (rampLeft_ > 0) {
                // Dividing the remaining distance by the remaining frames gives equal steps. From
                // 1.0 to 0.5 over 480 frames each step is about -0.00104, and the last one,
                // divided by 1, lands on the target.
                currentMix_ += (targetMix_ - currentMix_) / float(rampLeft_);
                --rampLeft_;
            } else {
                // Outside a ramp the mix is set to the target exactly, which clears any rounding
                // left by the steps.
                currentMix_ = targetMix_;
            }
            // All channels of a frame share one mix value. With dry 0.8, wet 0.2 and a mix of 0.5
            // the result is 0.5.
            for (uint32_t c = 0; c < ch; ++c) {
                float& dry = d[std::size_t(f) * ch + c];
                dry += (work_[std::size_t(f) * ch + c] - dry) * currentMix_;
            }
        }
    }
    bool update(const Json& p) override {
        enabled_ = readBoolParam(p, "enable", true);
        targetMix_ = intensity(p);
        // At 48000 Hz this is 480 frames; the minimum of 1 covers rates below 100. A change during
        // a ramp starts from the mix reached so far, so the level does not jump. The count
        // restarts even when the intensity is the same: the mix then stays where it is, but a
        // fully wet processor takes the copying path until the count runs out.
        rampLeft_ = std::max<uint32_t>(1, uint32_t(rate_) / 100);
        return true;
    }
    Json metrics() const override {
        return {{"enabled", enabled_ ? 1 : 0}, {"mix", currentMix_}, {"vad_probability", engine_.vadProbability()},
                {"vad_smooth", engine_.vadSmooth()}};
    }

private:
    // A section without "intensity" is fully wet.
    static float intensity(const Json& p) { return std::clamp(readFloatParam(p, "intensity", 1.0f), 0.0f, 1.0f); }
    // The offset counts frames times channels because the data is interleaved. A block of 20000
    // frames goes through as 8192, 8192 and 3616.
    void runBridge(float* d, uint32_t n, uint32_t ch) {
        for (uint32_t done = 0; done < n; done += kRnNoiseMaxFrames)
            bridge_.process(d + std::size_t(done) * ch, std::min(kRnNoiseMaxFrames, n - done), ch);
    }

    bool enabled_ = true;
    int rate_;
    float currentMix_ = 1.0f, targetMix_ = 1.0f;
    uint32_t rampLeft_ = 0;
    // The bridge is given a pointer to this engine. Members are destroyed in reverse order, so
    // declaring the engine first keeps it alive until the bridge is gone.
    dsp::RnNoiseEngine engine_;
    dsp::RnNoiseSrcBridge bridge_;
    std::vector<float> work_;
};

class AutoGainPlugin final : public PluginProcessor {
public:
    AutoGainPlugin(const Json& p, int rate, int channels) : rate_(rate), channels_(channels) { update(p); }
    void process(float* d, uint32_t n, uint32_t ch) override {
        // The value comes from the parameters and not from a suppressor running beside this unit,
        // so it stays the same for every block until the next update.
        unit_.setExternalVad(vad_);
        unit_.process(d, n, ch);
    }
    bool update(const Json& p) override {
        // A section without "vad_probability" sets -1 again; the value from an earlier update is
        // not kept.
        vad_ = readFloatParam(p, "vad_probability", -1.0f);
        unit_.configure(rate_, channels_, readAutoGainParams(p));
        return true;
    }
    Json metrics() const override {
        const auto m = unit_.metrics();
        return {{"input_level_db", m.input_level_db}, {"speech_level_db", m.speech_level_db},
                {"noise_floor_db", m.noise_floor_db}, {"input_noise_floor_db", m.input_noise_floor_db},
                {"speech_confidence", m.speech_confidence}, {"input_confidence", m.input_confidence},
                {"voice_confidence", m.voice_confidence}, {"instant_desired_gain_db", m.instant_desired_gain_db},
                {"desired_gain_db", m.desired_gain_db}, {"current_gain_db", m.current_gain_db},
                {"peak_guard_active", m.peak_guard_active}, {"noise_guard_active", m.noise_guard_active},
                {"fast_drop_active", m.fast_drop_active}, {"frozen", m.frozen}};
    }

private:
    dsp::AutoGain unit_;
    int rate_, channels_;
    float vad_ = -1.0f;
};

class IrReverbPlugin final : public PluginProcessor {
public:
    IrReverbPlugin(const Json& p, int rate, int channels) { unit_.configure(rate, channels, readIrReverbParams(p)); }
    void process(float* d, uint32_t n, uint32_t ch) override { unit_.process(d, n, ch); }
    // The unit itself decides whether it can take the parameters. `canUpdate` keeps the base
    // answer of true here, so the caller has to look at this result to know whether a new
    // processor is needed.
    bool update(const Json& p) override { return unit_.setParams(readIrReverbParams(p)); }
    Json metrics() const override {
        // The latency and the tap count are constants; only the wet peak and the tail length are
        // asked of the unit.
        return {{"latency_ms", 0}, {"wet_peak_db", unit_.metrics().wet_peak_db.get()},
                {"tap_count", dsp::IrReverb::kLineCount}, {"tail_ms", unit_.tailMs()}};
    }

private:
    dsp::IrReverb unit_;
};

class ReverbCompressorPlugin final : public PluginProcessor {
public:
    ReverbCompressorPlugin(const Json& p, int rate, int channels) {
        unit_.configure(rate, channels, readReverbCompressorParams(p));
    }
    void process(float* d, uint32_t n, uint32_t ch) override { unit_.process(d, n, ch); }
    // Parameters are set on the running unit without a new configure, so the rate and channels
    // stay those given at construction.
    bool update(const Json& p) override {
        unit_.setParams(readReverbCompressorParams(p));
        return true;
    }
    Json metrics() const override {
        const auto& m = unit_.metrics();
        return {{"gain_reduction_db", m.gain_reduction_db.get()}, {"tail_confidence", m.tail_confidence.get()},
                {"direct_db", m.direct_db.get()}, {"room_db", m.room_db.get()},
                {"tail_score_db", m.tail_score_db.get()},
                {"voice_protect", m.voice_protect.get()},
                {"learning_gate", m.learning_gate.get()}, {"target_reduction_db", m.target_reduction_db.get()},
                {"low_reduction_db", m.low_reduction_db.get()}, {"mid_reduction_db", m.mid_reduction_db.get()},
                {"high_reduction_db", m.high_reduction_db.get()}, {"noise_floor_db", m.noise_floor_db.get()},
                {"residual_tail_confidence", m.residual_tail_confidence.get()}, {"latency_ms", m.latency_ms.get()}};
    }

private:
    dsp::ReverbCompressor unit_;
};

// Tells whether two band lists are equal for the purpose of an in-place update. Bands that are off
// are compared as well, so editing one of them also counts as a change.
bool sameBands(const EqBands& a, const EqBands& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The tolerance is absolute and the same for all four values: gains of 3.0 and 3.00005
        // match, 3.0 and 3.01 do not.
        const auto near = [](float x, float y) { return std::fabs(x - y) <= 0.0001f; };
        if (a[i].enable != b[i].enable || a[i].type != b[i].type || a[i].order != b[i].order) return false;
        if (!near(a[i].freq, b[i].freq) || !near(a[i].gainDb, b[i].gainDb) || !near(a[i].q, b[i].q) ||
            !near(a[i].s, b[i].s))
            return false;
    }
    return true;
}

class EqChainPlugin final : public PluginProcessor {
public:
    EqChainPlugin(const Json& p, int rate, int channels) : rate_(rate), channels_(channels), bands_(readEqBands(p)) {
        enabled_ = readBoolParam(p, "enable", true);
        unit_.configure(rate_, channels_, bands_);
    }
    void process(float* d, uint32_t n, uint32_t ch) override {
        if (enabled_) unit_.process(d, n, ch);
    }
    // Only the chain's switch changes in place.
    bool canUpdate(const Json& p) const override { return sameBands(readEqBands(p), bands_); }
    bool update(const Json& p) override {
        if (!canUpdate(p)) return false;
        enabled_ = readBoolParam(p, "enable", true);
        bands_ = readEqBands(p);
        unit_.configure(rate_, channels_, bands_);
        return true;
    }
    Json metrics() const override {
        // Gives 1 when at least one band is on; the chain's own switch plays no part in it.
        const bool any = std::any_of(bands_.begin(), bands_.end(), [](const auto& b) { return b.enable != 0; });
        return {{"enabled", any ? 1 : 0}};
    }

private:
    dsp::EqChain unit_;
    int rate_, channels_;
    bool enabled_ = true;
    EqBands bands_;
};

// Every wrapper must offer this same constructor of section, rate and channels for the factory to
// build it. Since the constructors also configure the unit, the result is ready to process.
template <class Plugin>
std::unique_ptr<PluginProcessor> make(const Json& p, int rate, int channels) {
    return std::make_unique<Plugin>(p, rate, channels);
}

}  // namespace

// Some units answer to more than one name. The rate and channels are passed on unchecked, so a
// direct caller must supply positive values, as `dspPluginCreate` makes sure of.
std::unique_ptr<PluginProcessor> createPluginProcessor(const std::string& name, const Json& p, int rate,
                                                       int channels) {
    if (name == "de_popper") return make<DePopperPlugin>(p, rate, channels);
    if (name == "de_esser") return make<DeEsserPlugin>(p, rate, channels);
    if (name == "limiter") return make<LimiterPlugin>(p, rate, channels);
    if (name == "compressor") return make<CompressorPlugin>(p, rate, channels);
    if (name == "noise_gate") return make<NoiseGatePlugin>(p, rate, channels);
    if (name == "rnnoise") return make<RnNoisePlugin>(p, rate, channels);
    if (name == "auto_gain") return make<AutoGainPlugin>(p, rate, channels);
    if (name == "ir_reverb" || name == "reverb_enhancer") return make<IrReverbPlugin>(p, rate, channels);
    if (name == "reverb_compressor") return make<ReverbCompressorPlugin>(p, rate, channels);
    if (name == "eq_chain" || name == "eqchain" || name == "eq") return make<EqChainPlugin>(p, rate, channels);
    return nullptr;
}

DspPluginHandle* dspPluginCreate(const char* name, const char* paramsJson, int sampleRate, int channels) {
    // The null test must come before the name is turned into a std::string, which may not be built
    // from a null pointer.
    if (!name || !*name || sampleRate <= 0 || channels <= 0) return nullptr;
    // Unreadable parameter text is not a failure: it becomes an empty section and the unit runs on
    // its defaults.
    auto processor = createPluginProcessor(name, parseParamsText(paramsJson), sampleRate, channels);
    if (!processor) return nullptr;
    // The caller owns the handle and gives it back through `dspPluginDestroy`. It keeps the name
    // as asked for, so "eq" stays "eq".
    return new DspPluginHandle{name, std::move(processor)};
}

void dspPluginProcess(DspPluginHandle* handle, float* data, uint32_t frames, uint32_t channels) {
    if (!handle || !handle->processor || !data || frames == 0 || channels == 0) return;
#if defined(__SSE__) || defined(__x86_64__)
    // This control register belongs to the thread, so it is set on each call instead of once at
    // creation, which may happen on another thread. The other bits are kept by the OR.
    _mm_setcsr(_mm_getcsr() | 0x8000u | 0x0040u);  // flush-to-zero, denormals-are-zero
#endif
    handle->processor->process(data, frames, channels);
}

// A null handle is allowed, since deleting null does nothing. The processor goes with the handle
// that owns it.
void dspPluginDestroy(DspPluginHandle* handle) { delete handle; }

}  // namespace kavo::mictest
