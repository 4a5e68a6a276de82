/*
 * Joins the processing units to the pipeline's stage interface and builds, swaps in and retunes
 * them. Work is split in two: prepare() or prepareRetune() allocates and configures the heavy
 * units without touching the running chain, then commit() swaps them in and sets switches and
 * parameters. What commit() replaces goes back into the Prepared object, so freeing it can wait
 * until the lock is released. A fresh configuration replaces the heavy units and settles the
 * switches, while a retune keeps running units wherever their format still fits. On the audio path
 * each stage processes the block in place and may then write a throttled log line.
 */
#include "apo/chain/VoiceChain.h"

#include "apo/rtlog/ApoLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace kavo::apo {

using dsp::ChainStage;
using dsp::logTag;

// ---- Stages. Unit log lines come only in the default order, throttled per stage; the
// records they print are the units' own copies, which change only under the exclusive lock.

void DePopperStage::process(ChainBlock& b) {
    unit.process(b.samples, b.frames, b.channels);
    if (b.defaultOrder) log(b);
}

// A reduction of 0.25 dB separates active from idle lines. Each kind has its own throttle, at 1000
// and 5000 ms, so an idle line does not use up the interval of an active one.
void DePopperStage::log(const ChainBlock& b) {
    const auto& m = unit.metrics();
    const auto& p = unit.params();
    const float reduction = m.gain_reduction_db.get();
    const char* mode = p.relative_threshold_enable ? "relative" : "absolute";
    const uint64_t now = ctx_.clock->tickMs();
    if (reduction >= 0.25f) {
        if (activeLog_.due(now, 1000))
            apoLog(2, logTag(ChainStage::DePopper),
                   "active reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s trigger=%.2fdb relative=%.2fdb "
                   "floor=%.2fdb maxReduction=%.2fdb lowBandMix=%.2f fastMax=%.2fdb slowMax=%.2fdb voiceMax=%.2fdb "
                   "transientMax=%.2fdb relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f riseMax=%.2fdb "
                   "targetCutMax=%.2fdb\n",
                   reduction, b.frames, b.channels, b.rate, ctx_.rawInputRate, mode, p.trigger_db,
                   p.relative_threshold_db, p.absolute_floor_db, p.reduction_db, p.low_band_mix, m.fast_db.get(),
                   m.slow_db.get(), m.voice_db.get(), m.transient_db.get(), m.relative_db.get(), m.pop_score_db.get(),
                   m.confidence.get(), m.rise_db.get(), m.target_cut_db.get());
    } else if (idleLog_.due(now, 5000)) {
        apoLog(2, logTag(ChainStage::DePopper),
               "enabled idle reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s trigger=%.2fdb relative=%.2fdb "
               "floor=%.2fdb transient=%.2fdb fastMax=%.2fdb slowMax=%.2fdb voiceMax=%.2fdb transientMax=%.2fdb "
               "relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f riseMax=%.2fdb targetCutMax=%.2fdb\n",
               reduction, b.frames, b.channels, b.rate, ctx_.rawInputRate, mode, p.trigger_db, p.relative_threshold_db,
               p.absolute_floor_db, p.transient_threshold_db, m.fast_db.get(), m.slow_db.get(), m.voice_db.get(),
               m.transient_db.get(), m.relative_db.get(), m.pop_score_db.get(), m.confidence.get(), m.rise_db.get(),
               m.target_cut_db.get());
    }
}

// Audio queued in the bridge belongs to the old format, so a change of rate or channels drops it.
// The new values are stored first, so the next block of the same format passes without another
// reset.
void RnNoiseStage::formatCheck(uint32_t fs, uint32_t ch) {
    if (fs == rate && ch == channels) return;
    apoLog(2, "SFX", "format changed in APOProcess: %u/%u -> %u/%u, reset stream\n", rate, channels, fs, ch);
    rate = fs;
    channels = ch;
    if (unit) unit->bridge.Reset();
}

void RnNoiseStage::process(ChainBlock& b) {
    // In the default order the bridge's output is left as it is, since the pipeline fades the
    // switch; in a custom order the stage mixes dry and wet itself.
    if (b.defaultOrder) {
        formatCheck(b.rate, b.channels);
        unit->bridge.process(b.samples, b.frames, b.channels);
    } else {
        crossfaded(b);
    }
}

// Keeps its own wet share across blocks: dry while the hold runs, then a ramp towards wet, and a
// ramp back to dry once the switch is off. The bridge runs in both directions so that there is wet
// signal to fade from.
void RnNoiseStage::crossfaded(ChainBlock& b) {
    formatCheck(b.rate, b.channels);
    if (restarted_) {
        // Longer than the usual hold where the restarted bridge's delay is (other rates).
        holdSamples_ = std::max(holdSamples_, restartFrames(b));
        restarted_ = false;
    }
    float target = 0.0f;
    if (on) {
        // The hold is counted in whole blocks, and the fade starts in the block that uses it up. A
        // hold of 480 with blocks of 160 frames leaves 320, then 160, then 0, so the third block
        // begins to fade in.
        if (holdSamples_ != 0) holdSamples_ = holdSamples_ > b.frames ? holdSamples_ - b.frames : 0;
        target = holdSamples_ > 0 ? 0.0f : 1.0f;
    } else {
        // While off, the hold is rearmed to 10 ms for the next switch-on, 480 frames at 48000 Hz.
        holdSamples_ = b.rate / 100;
    }
    const std::size_t samples = std::size_t(b.frames) * b.channels;
    // With no room for a dry copy there is nothing to mix with, so the block takes the bridge's
    // output and the mix jumps to its target.
    if (samples > kDryScratchSamples || !dryScratch_) {
        unit->bridge.process(b.samples, b.frames, b.channels);
        wetMix_ = target;
        return;
    }
    float* dry = dryScratch_.get();
    // The copy must be taken before the bridge runs, because it overwrites the samples in place.
    std::memcpy(dry, b.samples, samples * sizeof(float));
    unit->bridge.process(b.samples, b.frames, b.channels);
    // A full fade takes 30 ms: at 48000 Hz the step is 1 / 1440 per frame.
    const float step = b.rate ? 1.0f / (static_cast<float>(b.rate) * 0.03f) : 1.0f;
    float mix = wetMix_;
    for (uint32_t i = 0; i < b.frames; ++i) {
        // Limiting by the target in both directions stops the mix from overshooting, and a mix
        // already at its target stays there.
        mix = mix < target ? std::min(mix + step, target) : std::max(mix - step, target);
        float* wet = b.samples + std::size_t(i) * b.channels;
        const float* d = dry + std::size_t(i) * b.channels;
        // One mix value serves all channels of a frame, so the balance between them does not shift
        // during the fade.
        for (uint32_t c = 0; c < b.channels; ++c) wet[c] = (wet[c] - d[c]) * mix + d[c];
    }
    wetMix_ = mix;
}

// Back to fully dry with the hold that a switched-off stage has at 48000 Hz, so the next
// custom-order block starts with a hold and fades in.
void RnNoiseStage::reset() {
    if (unit) unit->bridge.Reset();
    wetMix_ = 0.0f;
    holdSamples_ = 480;
}

void RnNoiseStage::restart() {
    if (!unit) return;
    // Both parts hold earlier audio, the bridge in its queues and the engine in its own state, so
    // both are cleared. The configuration stays, and no new set-up is needed.
    unit->bridge.Reset();
    unit->engine.restart();
    // The longer hold is worked out later in crossfaded(), because it depends on the block's rate,
    // which is not known here.
    restarted_ = true;
}

uint32_t RnNoiseStage::restartFrames(const ChainBlock& b) const {
    if (!unit || !unit->bridge.ready()) return 0;
    // The bridge's delay, the frame the restarted suppressor primes with (silence) and its
    // own frame of delay, in device frames.
    const uint64_t frames = 2 * dsp::RnNoiseEngine::kFrameSize;
    // Adding 47999 before the division rounds up, so the hold is never a frame short: 1000 frames
    // at 48000 Hz are 918.75 at 44100 Hz and count as 919. The product is formed in 64 bits.
    return unit->bridge.latencyFrames() + static_cast<uint32_t>((frames * b.rate + 47999) / 48000);
}

void DeEsserStage::process(ChainBlock& b) {
    unit.process(b.samples, b.frames, b.channels);
    if (b.defaultOrder) log(b);
}

// Same split as in the de-popper's log: 0.25 dB of reduction decides between the active and the
// idle line, each with its own throttle. The relative threshold is called "adaptive" here.
void DeEsserStage::log(const ChainBlock& b) {
    const auto& m = unit.metrics();
    const auto& p = unit.params();
    const float reduction = m.gain_reduction_db.get();
    const char* mode = p.relative_threshold_enable ? "adaptive" : "absolute";
    const uint64_t now = ctx_.clock->tickMs();
    if (reduction >= 0.25f) {
        if (activeLog_.due(now, 1000))
            apoLog(2, logTag(ChainStage::DeEsser),
                   "active reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s threshold=%.2fdb adaptive=%.2fdb "
                   "floor=%.2fdb maxReduction=%.2fdb split=%.2fHz center=%.2fHz q=%.2f detectorMax=%.2fdb slowMax=%.2fdb "
                   "voiceMax=%.2fdb relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f\n",
                   reduction, b.frames, b.channels, b.rate, ctx_.rawInputRate, mode, p.threshold_db,
                   p.relative_threshold_db, p.absolute_floor_db, p.max_reduction_db, p.split_hz, p.center_hz,
                   p.bandwidth_q, m.detector_db.get(), m.slow_db.get(), m.voice_db.get(), m.relative_db.get(),
                   m.score_db.get(), m.confidence.get());
    } else if (idleLog_.due(now, 5000)) {
        apoLog(2, logTag(ChainStage::DeEsser),
               "enabled idle reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s threshold=%.2fdb "
               "adaptive=%.2fdb floor=%.2fdb center=%.2fHz detectorMax=%.2fdb slowMax=%.2fdb voiceMax=%.2fdb "
               "relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f\n",
               reduction, b.frames, b.channels, b.rate, ctx_.rawInputRate, mode, p.threshold_db, p.relative_threshold_db,
               p.absolute_floor_db, p.center_hz, m.detector_db.get(), m.slow_db.get(), m.voice_db.get(),
               m.relative_db.get(), m.score_db.get(), m.confidence.get());
    }
}

void AutoGainStage::process(ChainBlock& b) {
    // The voice probability must be set before the unit runs, so that it applies to this block. It
    // is -1 while the noise suppressor is off.
    unit.setExternalVad(b.vad);
    unit.process(b.samples, b.frames, b.channels);
    if (b.defaultOrder) log(b);
}

void AutoGainStage::log(const ChainBlock& b) {
    const auto m = unit.metrics();
    const auto& p = unit.params();
    // Engaged means a gain of at least 0.25 dB in either direction is applied, or is wanted and
    // not frozen. A current gain of 0.1 dB with 3 dB desired is therefore active, but idle once
    // the gain is frozen.
    const bool engaged =
        std::fabs(m.current_gain_db) >= 0.25f || (std::fabs(m.desired_gain_db) >= 0.25f && m.frozen == 0);
    const uint64_t now = ctx_.clock->tickMs();
    if (engaged) {
        if (activeLog_.due(now, 1000))
            apoLog(2, logTag(ChainStage::AutoGain),
                   "active current=%.2fdb desired=%.2fdb instantDesired=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u "
                   "target=%.2fdb strength=%.2f input=%.2fdb speech=%.2fdb noise=%.2fdb inputNoise=%.2fdb "
                   "speechConf=%.2f inputConf=%.2f voiceConfidence=%.2f externalVad=%.2f frozen=%d peakGuard=%d "
                   "noiseGuard=%d fastDrop=%d gain=[%.2f,%.2f] up=%.2fms down=%.2fms\n",
                   m.current_gain_db, m.desired_gain_db, m.instant_desired_gain_db, b.frames, b.channels, b.rate,
                   ctx_.rawInputRate, p.target_voice_db, p.strength, m.input_level_db, m.speech_level_db,
                   m.noise_floor_db, m.input_noise_floor_db, m.speech_confidence, m.input_confidence,
                   m.voice_confidence, b.vad, int(m.frozen), int(m.peak_guard_active), int(m.noise_guard_active),
                   int(m.fast_drop_active), p.min_gain_db, p.max_gain_db, p.gain_up_ms, p.gain_down_ms);
    } else if (idleLog_.due(now, 5000)) {
        apoLog(2, logTag(ChainStage::AutoGain),
               "enabled idle current=%.2fdb desired=%.2fdb instantDesired=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u "
               "target=%.2fdb strength=%.2f input=%.2fdb speech=%.2fdb noise=%.2fdb inputNoise=%.2fdb speechConf=%.2f "
               "inputConf=%.2f voiceConfidence=%.2f externalVad=%.2f frozen=%d peakGuard=%d noiseGuard=%d "
               "fastDrop=%d\n",
               m.current_gain_db, m.desired_gain_db, m.instant_desired_gain_db, b.frames, b.channels, b.rate,
               ctx_.rawInputRate, p.target_voice_db, p.strength, m.input_level_db, m.speech_level_db, m.noise_floor_db,
               m.input_noise_floor_db, m.speech_confidence, m.input_confidence, m.voice_confidence, b.vad,
               int(m.frozen), int(m.peak_guard_active), int(m.noise_guard_active), int(m.fast_drop_active));
    }
}

void ReverbCompressorStage::process(ChainBlock& b) {
    // The unit is used without a null test, so the stage may only be processed once a unit is in
    // place; the pipeline asks ready() before it calls.
    unit->process(b.samples, b.frames, b.channels);
    if (b.defaultOrder) log(b);
}

void ReverbCompressorStage::log(const ChainBlock& b) {
    // There is only one kind of line, so a single throttle is enough, and it is asked before any
    // metric is read.
    if (!log_.due(ctx_.clock->tickMs(), 1000)) return;
    const auto& m = unit->metrics();
    const auto& p = unit->params();
    apoLog(2, logTag(ChainStage::ReverbCompressor),
           "active reduction=%.2fdb target=%.2fdb tail=%.2f residual=%.2f direct=%.2fdb room=%.2fdb noise=%.2fdb "
           "bands=[%.2f,%.2f,%.2f] frames=%u ch=%u fs=%u rawInputFs=%u amount=%.2f maxReduction=%.2fdb mix=%.2f "
           "latency=%.2fms\n",
           m.gain_reduction_db.get(), m.target_reduction_db.get(), m.tail_confidence.get(),
           m.residual_tail_confidence.get(), m.direct_db.get(), m.room_db.get(), m.noise_floor_db.get(),
           m.low_reduction_db.get(), m.mid_reduction_db.get(), m.high_reduction_db.get(), b.frames, b.channels, b.rate,
           ctx_.rawInputRate, p.amount, p.max_reduction_db, p.mix, m.latency_ms.get());
}

void IrReverbStage::process(ChainBlock& b) {
    // As with the reverb compressor, a unit must be in place before this is called.
    unit->process(b.samples, b.frames, b.channels);
    if (b.defaultOrder) log(b);
}

void IrReverbStage::log(const ChainBlock& b) {
    if (!log_.due(ctx_.clock->tickMs(), 1000)) return;
    const auto& p = unit->params();
    apoLog(2, logTag(ChainStage::IrReverb),
           "active wetPeak=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mix=%.2f tail=%.2fms predelay=%.2fms decay=%.2f "
           "damping=%.2f density=%.2f width=%.2f taps=%d trim=%.2fdb\n",
           unit->metrics().wet_peak_db.get(), b.frames, b.channels, b.rate, ctx_.rawInputRate, p.mix, p.tail_ms,
           p.pre_delay_ms, p.decay, p.damping, p.density, p.width, dsp::IrReverb::kLineCount, p.output_trim_db);
}

// ---- The chain

// Every unit offers the same calls: configure(rate, channels, record), reset(), process().
template <class Unit, class Record>
concept VoiceUnit = requires(Unit u, const Record& r, float* block, uint32_t n) {
    // Checked at compile time only; no unit is created or run. The numbers merely give the calls
    // their argument types.
    u.configure(48000, 2, r);
    u.reset();
    u.process(block, n, 2u);
};
// A unit whose calls stop matching breaks the build here, with the unit named. The noise
// suppressor is not in the list because it runs through its bridge, which is set up differently.
static_assert(VoiceUnit<dsp::DePopper, dsp::DePopperParams>);
static_assert(VoiceUnit<dsp::EqChain, dsp::EqChain::Bands>);
static_assert(VoiceUnit<dsp::DeEsser, dsp::DeEsserParams>);
static_assert(VoiceUnit<dsp::NoiseGate, dsp::NoiseGateParams>);
static_assert(VoiceUnit<dsp::AutoGain, dsp::AutoGainParams>);
static_assert(VoiceUnit<dsp::Compressor, dsp::CompressorParams>);
static_assert(VoiceUnit<dsp::ReverbCompressor, dsp::ReverbCompressorParams>);
static_assert(VoiceUnit<dsp::IrReverb, dsp::IrReverbParams>);
static_assert(VoiceUnit<dsp::Limiter, dsp::LimiterParams>);

// The table is indexed by chain position, so the addresses must stand in the same order as the
// chain's positions, whatever running order is configured. The pipeline keeps pointers to members
// of this object, so the chain must not be moved to another address.
VoiceChain::VoiceChain()
    : pipeline_({&dePopper_, &rnnoise_, &eq_, &deEsser_, &gate_, &autoGain_, &compressor_, &reverbCompressor_,
                 &irReverb_, &limiter_}) {}

// The larger of the engine's block size and the suppressor's hint for the rate. prepare() and
// prepareRetune() both use it, so buffer sizes and the test for a changed format agree.
uint32_t chainMaxFrames(const ChainFormat& format) {
    return std::max(format.maxFrames, rnnoiseFrameHint(format.rate));
}

namespace {

// The heavy units, built and configured for a format outside the effect's locks.
std::unique_ptr<dsp::IrReverb> builtIrReverb(int rate, int channels, const dsp::IrReverbParams& record) {
    auto unit = dsp::makeIrReverb();
    // The factory may give no unit; the null is passed on, and a later retune tries again.
    if (unit) unit->configure(rate, channels, stageRecord(record));
    return unit;
}

std::unique_ptr<dsp::ReverbCompressor> builtReverbCompressor(int rate, int channels,
                                                             const dsp::ReverbCompressorParams& record) {
    // Unlike the two factories, make_unique throws instead of returning null, so the result can be
    // used without a test.
    auto unit = std::make_unique<dsp::ReverbCompressor>();
    unit->configure(rate, channels, stageRecord(record));
    return unit;
}

std::unique_ptr<dsp::Limiter> builtLimiter(int rate, int channels, const dsp::LimiterParams& record) {
    auto unit = dsp::makeLimiter();
    if (unit) unit->configure(rate, channels, stageRecord(record));
    return unit;
}

// A noise suppressor, set up for every block the engine may send (however long its period)
// when it is switched on.
void buildRnNoise(VoiceChain::Prepared& b, int rate, int channels, uint32_t maxFrames, bool on) {
    // The unit is created even when the suppressor is off, but its bridge is set up only when it
    // is on. If the set-up fails, the unit is kept and rnnoiseReady tells commit() to leave the
    // stage off.
    b.rnnoise.reset(dsp::makeRnNoiseUnit());
    if (!on || !b.rnnoise) return;
    b.rnnoiseReady = b.rnnoise->bridge.Init(rate, channels, maxFrames, &b.rnnoise->engine);
    apoLog(2, "SFX", "RNBridge.Init fs=%d ch=%d hint=%u => %d\n", rate, channels, maxFrames, b.rnnoiseReady ? 1 : 0);
}

}  // namespace

VoiceChain::Prepared VoiceChain::prepare(const ChainFormat& format, const EffectParams& p) {
    Prepared b;
    b.format = format;
    // Only the address is kept, so the parameters must outlive this object until commit() has run.
    b.params = &p;
    const int rate = format.rate, channels = format.channels;
    const uint32_t maxFrames = chainMaxFrames(format);
    // Room for the longest expected block on all channels: 960 stereo frames need 1920 floats. A
    // channel count below 1 is taken as 1.
    b.dryScratchSamples = std::size_t(maxFrames) * std::size_t(std::max(channels, 1));
    b.dryScratch.reset(new (std::nothrow) float[b.dryScratchSamples]());
    // A failed allocation is not fatal. With a capacity of 0 the pipeline finds that no block fits
    // and switches stages at once instead of fading.
    if (!b.dryScratch) b.dryScratchSamples = 0;
    b.irReverb = builtIrReverb(rate, channels, p.irReverb);
    const auto& ir = p.irReverb;
    apoLog(3, logTag(ChainStage::IrReverb),
           "Enable = %d mix = %.2f tail = %.2fMS predelay = %.2fMS decay = %.2f damping = %.2f density = %.2f width = "
           "%.2f lowCut = %.2fHz highCut = %.2fHz trim = %.2fdb taps = %d\n",
           int(ir.enable), ir.mix, ir.tail_ms, ir.pre_delay_ms, ir.decay, ir.damping, ir.density, ir.width, ir.low_cut_hz,
           ir.high_cut_hz, ir.output_trim_db, dsp::IrReverb::kLineCount);
    // This unit is never null, which is why its latency can be logged directly below.
    b.reverbCompressor = builtReverbCompressor(rate, channels, p.reverbCompressor);
    const auto& rc = p.reverbCompressor;
    apoLog(3, logTag(ChainStage::ReverbCompressor),
           "Enable = %d amount = %.2f maxReduction = %.2fdb sensitivity = %.2f mix = %.2f latency = %.2fms\n",
           int(rc.enable), rc.amount, rc.max_reduction_db, rc.sensitivity, rc.mix,
           b.reverbCompressor->metrics().latency_ms.get());
    b.limiter = builtLimiter(rate, channels, p.limiter);
    buildRnNoise(b, rate, channels, maxFrames, p.rnnoiseEnable != 0);
    b.order = processingOrderFromNames(p.orderNames);
    return b;
}

VoiceChain::Prepared VoiceChain::prepareRetune(const ChainFormat& format, const EffectParams& p) const {
    // Units and buffers were sized for the running format, so a different rate, channel count or
    // longest block needs a full build. The frame counts are compared after the suppressor's hint
    // is applied: a changed engine block size that stays below the hint still allows a retune.
    if (!configured_ || format.rate != format_.rate || format.channels != format_.channels ||
        chainMaxFrames(format) != chainMaxFrames(format_))
        return prepare(format, p);
    Prepared b;
    b.format = format;
    b.params = &p;
    // Tells commit() to treat an empty slot in this object as "keep the running unit" rather than
    // as a replacement.
    b.fresh = false;
    const int rate = format.rate, channels = format.channels;
    // Units a live change could not build are missing here; they are built now.
    if (!irReverb_.unit) b.irReverb = builtIrReverb(rate, channels, p.irReverb);
    if (!reverbCompressor_.unit || !reverbCompressor_.unit->configured())
        b.reverbCompressor = builtReverbCompressor(rate, channels, p.reverbCompressor);
    // A limiter is built only when its parameters cannot be applied to the running unit, or none
    // exists. The scratch for the hand-over is allocated along with it, because commit() must not
    // allocate it under the lock.
    if (limiterNeedsNewUnit(limiter_.unit.get(), p.limiter)) {
        b.limiter = builtLimiter(rate, channels, p.limiter);
        b.limiterScratch = LimiterHandover::makeScratch();
    }
    const uint32_t maxFrames = chainMaxFrames(format);
    // A suppressor already set up for this format is kept with its queues. When the new parameters
    // switch it off, nothing is built.
    if (p.rnnoiseEnable && !rnnoise_.readyFor(rate, channels, maxFrames)) buildRnNoise(b, rate, channels, maxFrames, true);
    b.order = processingOrderFromNames(p.orderNames);
    return b;
}

void VoiceChain::replaceLimiter(std::unique_ptr<dsp::Limiter>& unit, std::vector<float>& scratch, int rate) {
    if (!unit) return;
    // Read before the swap, since afterwards `unit` holds the old limiter, and the hold must match
    // the new one's look-ahead.
    const uint32_t hold = unit->lookaheadFrames();
    // An old limiter that was not heard on the last block needs no fade; it simply goes back to
    // the caller in `unit`.
    const bool heard = limiter_.unit && pipeline_.heard(ChainStage::Limiter);
    limiter_.unit.swap(unit);
    // The fade lasts 10 ms, 480 frames at 48000 Hz. `unit` then receives whatever an earlier
    // hand-over left behind, so the caller frees that one while the old limiter keeps running.
    if (heard) unit = limiter_.handover.begin(std::move(unit), hold, static_cast<uint32_t>(rate / 100), scratch);
}

// The prepared noise suppressor in place of the stage's unit, on when it was set up.
void VoiceChain::takeRnNoise(Prepared& b) {
    const int rate = b.format.rate, channels = b.format.channels;
    rnnoise_.on = b.params->rnnoiseEnable && b.rnnoiseReady;
    if (rnnoise_.on) {
        // Setting the stream format here keeps the first block's formatCheck() from seeing a
        // change and resetting a bridge that was only just set up.
        rnnoise_.rate = static_cast<uint32_t>(rate);
        rnnoise_.channels = static_cast<uint32_t>(channels);
    }
    rnnoise_.unit.swap(b.rnnoise);
    // Zeros record that the unit now in place is not set up for any format.
    rnnoise_.configuredRate = rnnoise_.on ? rate : 0;
    rnnoise_.configuredChannels = rnnoise_.on ? channels : 0;
}

// A fresh configuration builds every heavy unit and is heard as configured from its first
// block. A retune keeps every unit's run state (envelopes, gains, filter memories, delay lines,
// the suppressor's queues) at the format it runs at, and leaves the switches unsettled, so a
// stage switched by the file fades in or out like a live switch.
void VoiceChain::commit(Prepared& b) {
    const EffectParams& p = *b.params;
    const int rate = b.format.rate, channels = b.format.channels;
    const bool fresh = b.fresh;
    // The comparison with the default order happens in this call, so the audio path only reads its
    // result.
    pipeline_.swapOrder(b.order);
    eq_.enable = p.eqEnable;
    eq_.unit.configure(rate, channels, p.eqBands);  // keeps the filter memories
    gate_.enable = p.gateEnable;
    // Only a fresh build may configure the gate in full. A retune sets parameters and format
    // separately so that the gate's run state survives.
    if (fresh) {
        gate_.unit.configure(rate, channels, p.gate);
    } else {
        gate_.unit.setParams(p.gate);
        gate_.unit.setFormat(rate, channels);
    }
    compressor_.enable = p.compressorEnable;
    if (fresh) compressor_.unit.configure(rate, channels, stageRecord(p.compressor));
    else compressor_.unit.setParams(stageRecord(p.compressor));
    // At the format they run at, these three keep their run state through a configure.
    dePopper_.enable = p.dePopperEnable;
    dePopper_.unit.configure(rate, channels, stageRecord(p.dePopper));
    deEsser_.enable = p.deEsserEnable;
    deEsser_.unit.configure(rate, channels, stageRecord(p.deEsser));
    autoGain_.enable = p.autoGainEnable;
    autoGain_.unit.configure(rate, channels, stageRecord(p.autoGain));

    irReverb_.enable = p.irReverbEnable;
    // On a retune a prepared reverb is present only if the chain had none; otherwise the running
    // unit takes the new parameters and its tail goes on.
    if (fresh || b.irReverb) irReverb_.unit.swap(b.irReverb);
    else if (irReverb_.unit) irReverb_.unit->setParams(stageRecord(p.irReverb));
    reverbCompressor_.enable = p.reverbCompressorEnable;
    // The last branch needs no null test: prepareRetune() builds a unit whenever the chain has
    // none or has one not yet configured. This holds as long as the chain's units do not change
    // between preparing and committing.
    if (fresh || b.reverbCompressor) reverbCompressor_.unit.swap(b.reverbCompressor);
    else reverbCompressor_.unit->setParams(stageRecord(p.reverbCompressor));
    limiter_.enable = p.limiterEnable;
    if (fresh) {
        limiter_.unit.swap(b.limiter);
        // A hand-over still fading would otherwise keep mixing a unit of the configuration
        // this one replaces.
        b.fadingLimiter = limiter_.handover.end();
    } else if (b.limiter) {
        // A limiter in the prepared set means the running one could not take the new parameters,
        // so it is replaced with a fade rather than a plain swap.
        replaceLimiter(b.limiter, b.limiterScratch, rate);
    } else if (limiter_.unit) {
        limiter_.unit->setParams(stageRecord(p.limiter));
    }

    // On a retune the prepared suppressor is empty unless the running one did not fit, so the
    // usual case changes only the switch.
    if (fresh || b.rnnoise) {
        takeRnNoise(b);
    } else {
        // Switched off, the set-up unit stays for the fade-out and a later switch-on.
        rnnoise_.on = p.rnnoiseEnable && rnnoise_.readyFor(rate, channels, chainMaxFrames(b.format)) ? 1 : 0;
    }
    // A retune ends here: the dry buffer still fits, the format is unchanged where it matters, and
    // leaving the switches alone is what lets the pipeline fade them.
    if (!fresh) return;
    pipeline_.swapDryScratch(b.dryScratch, b.dryScratchSamples);
    // Must follow the order, the switches and the units above, because settling asks each stage
    // whether it is ready and active and takes the answer as already heard.
    pipeline_.settle();
    format_ = b.format;
    // From now on prepareRetune() may compare with the stored format and keep the running units.
    configured_ = true;
}

}  // namespace kavo::apo
