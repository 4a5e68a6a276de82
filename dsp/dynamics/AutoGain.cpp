/*
 * Steers one gain from block measurements and from state carried between blocks. configure() turns
 * the sanitised record into poles, counters in samples and a mix step, and must not overlap
 * processBlock(), since both use the same plain members. processBlock() filters and measures the
 * block, scores it against the two learned floors, and lets the voice decision choose which
 * smoothers move. The resulting gain is limited, smoothed in dB and applied to the same buffer.
 * Results leave through separate atomic cells, which metrics() copies.
 */
#include "dsp/dynamics/AutoGain.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr float kMinTimeMs = 0.1f;
constexpr float kSpeechSmoothMs = 400.0f;
constexpr float kSpeechFloorFallMs = 800.0f;
constexpr float kSpeechFloorRiseMs = 4000.0f;
// A gain at least this far above the wanted one falls with the time capped by kFastDropCapMs.
constexpr float kFastDropDb = 3.0f;
constexpr float kFastDropCapMs = 80.0f;
constexpr float kTransientSpeechScale = 0.35f;
// Highest level the input floor is steered towards, so long loud passages are not learned as noise
// much above it.
constexpr float kInputFloorCeilingDb = -35.0f;

uint32_t subtractFloor0(uint32_t count, uint32_t frames)
{
    // The counters are unsigned, so a plain difference would wrap: 100 samples left and a block of
    // 480 must give 0.
    return count > frames ? count - frames : 0u;
}

}  // namespace

AutoGain::AutoGain()
{
    // configure() sees the format already held in the members and so does not reset; the explicit
    // call below sets the run state and the cells.
    configure(static_cast<int>(sampleRate_), channels_, params_);
    resetRunState();
}

void AutoGain::sanitizeParams(AutoGainParams* p)
{
    if (!p)
        return;
    sanitizeByTable(kAutoGainFields, *p);
}

void AutoGain::configure(int sampleRate, int channels, const AutoGainParams& params)
{
    // Copied before params_ is written, because the constructor passes params_ itself.
    AutoGainParams p = params;
    sanitizeParams(&p);
    const float fs = sampleRate < 1 ? 48000.0f : static_cast<float>(sampleRate);
    const int ch = channels < 2 ? 1 : 2;
    const bool reset = std::fabs(fs - sampleRate_) > 0.5f || ch != channels_;
    // Read before params_ is overwritten, to detect an edit of the initial floor below.
    const float previousInitialFloor = params_.input_noise_floor_initial_db;

    params_ = p;
    enabled_ = switchOn(p.enable);
    linked_ = switchOn(p.link_channels);
    sampleRate_ = fs;
    channels_ = ch;

    mixStep_ = glideStep(fs);
    holdSamples_ = msToSamples(p.hold_ms, fs);
    graceSamples_ = msToSamples(p.attack_grace_ms, fs);
    // The band edges follow the sample rate and stay at least 100 Hz apart. At 8000 Hz, a
    // speech_high_hz of 6000 becomes 3600.
    const float low = p.speech_low_hz < 20.0f ? 20.0f : std::min(0.2f * fs, p.speech_low_hz);
    const float high = p.speech_high_hz < low + 100.0f ? low + 100.0f : std::min(0.45f * fs, p.speech_high_hz);
    lowPole_ = onePolePole(low, fs);
    highPole_ = onePolePole(high, fs);

    if (reset) {
        // A new format takes the mix at once; otherwise processBlock() glides to it from the
        // current value.
        currentMix_ = p.mix;
        resetRunState();
    } else if (std::fabs(p.input_noise_floor_initial_db - previousInitialFloor) > 0.01f && !voiceActive_ &&
               holdCount_ == 0) {
        // An edited initial floor replaces the learned one only outside voice and hold, so the
        // scores do not jump in the middle of speech.
        inputFloorDb_ = p.input_noise_floor_initial_db;
    }
}

void AutoGain::resetRunState()
{
    highPassState_.fill(0.0f);
    lowPassState_.fill(0.0f);
    inputFloorDb_ = params_.input_noise_floor_initial_db;
    speechFloorDb_ = -75.0f;
    smoothedSpeechDb_ = -60.0f;
    // 0 dB and linear 1 are the same gain, so the first ramp after a reset starts from unity.
    gainDb_ = 0.0f;
    appliedGain_ = 1.0f;
    holdCount_ = 0;
    graceCount_ = 0;
    voiceActive_ = false;
    // A reset also forgets the external probability; the caller has to supply it again.
    externalVad_ = -1.0f;

    inputLevelDb_.exchange(-120.0f);
    speechLevelDb_.exchange(-120.0f);
    noiseFloorDbCell_.exchange(speechFloorDb_);
    inputNoiseFloorDb_.exchange(inputFloorDb_);
    speechConfidence_.exchange(0.0f);
    inputConfidence_.exchange(0.0f);
    voiceConfidence_.exchange(0.0f);
    instantDesiredGainDb_.exchange(0.0f);
    desiredGainDb_.exchange(0.0f);
    currentGainDb_.exchange(0.0f);
    peakGuardActive_.exchange(0);
    noiseGuardActive_.exchange(0);
    fastDropActive_.exchange(0);
    frozen_.exchange(1);
}

void AutoGain::setExternalVad(float p)
{
    if (!std::isfinite(p) || p < -1.0f)
        p = -1.0f;
    else if (p > 1.0f)
        p = 1.0f;
    // Stays in force for later blocks until replaced or reset. It is a plain member, not a
    // Published cell, so the call must not run at the same time as processBlock().
    externalVad_ = p;
}

void AutoGain::learnInputFloor(float inputDb, uint32_t blockFrames)
{
    // The direction is chosen from the uncapped level. With the default times the floor falls ten
    // times faster than it rises, so pauses pull it down quickly and speech lifts it slowly.
    const float ms = inputFloorDb_ > inputDb ? params_.input_noise_floor_fall_ms : params_.input_noise_floor_rise_ms;
    const float k = blockRateCoef(blockFrames, ms, sampleRate_, kMinTimeMs);
    inputFloorDb_ = onePoleStep(inputFloorDb_, std::min(kInputFloorCeilingDb, inputDb), k);
}

KAVO_DSP_HOT void AutoGain::processBlock(float* interleaved, uint32_t frames, uint32_t channels)
{
    if (!interleaved || frames == 0 || channels == 0)
        return;
    // The channel count of the call decides what is analysed; channels_ only serves configure() in
    // detecting a format change.
    const AutoGainParams& p = params_;
    const float fs = sampleRate_;

    // 1. Band filters and sums over the analysed channels.
    const bool stereo = channels >= 2;
    const float pL = lowPole_;
    const float pH = highPole_;
    float s0a = highPassState_[0], s1a = lowPassState_[0];
    float s0b = highPassState_[1], s1b = lowPassState_[1];
    double fullSum = 0.0;
    double bandSum = 0.0;
    float peak = 0.0f;
    // The barriers leave the input terms products of their own, so a build that fuses
    // multiply-adds fuses the state terms, and the path from one frame's state to the next
    // is one multiply-add (the values are those of the plain sums).
    const auto rest = [](float share, float x) { return KAVO_ASSOC_BARRIER(share * x); };
    for (uint32_t i = 0; i < frames; ++i) {
        const float* frame = interleaved + static_cast<size_t>(i) * channels;
        const float xa = frame[0];
        // s0a is a low-pass, and subtracting it from the input gives the high-passed signal. The
        // second pole smooths that, so s1a is the speech band.
        s0a = rest(1.0f - pL, xa) + pL * s0a;
        s1a = rest(1.0f - pH, xa - s0a) + pH * s1a;
        float full = std::fabs(xa);
        float band = std::fabs(s1a);
        if (stereo) {
            const float xb = frame[1];
            s0b = rest(1.0f - pL, xb) + pL * s0b;
            s1b = rest(1.0f - pH, xb - s0b) + pH * s1b;
            full = linkLevels(full, std::fabs(xb), linked_);
            band = linkLevels(band, std::fabs(s1b), linked_);
        }
        fullSum += static_cast<double>(full) * full;
        bandSum += static_cast<double>(band) * band;
        peak = std::max(peak, full);
    }
    highPassState_ = {s0a, s0b};
    lowPassState_ = {s1a, s1b};

    // 2. Levels.
    const double n = frames;
    const float inputDb = linToDb(static_cast<float>(std::sqrt(fullSum / n)));
    const float speechDb = linToDb(static_cast<float>(std::sqrt(bandSum / n)));
    const float peakDb = linToDb(peak);
    // Peak over RMS in dB: about 3 for a steady sine, much more for clicks, which the scores below
    // penalise.
    const float crest = peakDb - inputDb;

    // 3.-5. Confidences.
    float speechConf = clamp01((speechDb - speechFloorDb_ - 3.0f) / 15.0f);
    // The score runs from 0 at 3 dB above the speech floor to 1 at 18 dB. With the floor at -75
    // and speech at -66 it is 0.4, and a crest over the limit cuts that to 0.14.
    if (crest > p.transient_reject_db)
        speechConf *= kTransientSpeechScale;
    float inputConf = clamp01((inputDb - inputFloorDb_ - p.input_confidence_floor_offset_db) /
                              p.input_confidence_range_db);
    if (crest > p.transient_reject_db + p.input_transient_reject_extra_db)
        inputConf *= p.input_transient_reject_scale;
    // With the default weight of 0.5 the input score alone reaches at most 0.5, short of the 0.55
    // threshold.
    float voiceConf = std::max(inputConf * p.input_confidence_weight, speechConf);
    // Two moderate scores together count as voice: the result is lifted exactly to the threshold,
    // which the entry test accepts.
    if (speechConf >= p.candidate_min_speech_confidence && inputConf >= p.candidate_min_input_confidence &&
        inputDb > p.noise_guard_db)
        voiceConf = std::max(voiceConf, p.voice_confidence_threshold);
    // The external probability outweighs the internal score. At 1 it contributes 0.65, enough for
    // the default threshold by itself; at 0 it leaves at most 0.35, too little to enter.
    if (externalVad_ >= 0.0f)
        voiceConf = clamp01(0.35f * voiceConf + 0.65f * externalVad_);

    // 6.-7. Voice decision with the attack grace.
    const bool enter = voiceConf >= p.voice_confidence_threshold && inputDb > p.noise_guard_db;
    // Hysteresis: by default voice enters at 0.55 above -55 dB but stays down to 0.35 above -61
    // dB, so a score near the threshold does not toggle it.
    const bool stay = voiceConf >= std::max(p.voice_confidence_threshold - p.exit_confidence_drop, 0.05f) &&
                      inputDb > p.noise_guard_db - 6.0f;
    if (enter) {
        graceCount_ = graceSamples_;
        voiceActive_ = true;
    } else if (voiceActive_ && !stay) {
        voiceActive_ = false;
    }
    bool voiceBlock = voiceActive_;
    // The grace keeps blocks counted as voice after the decision drops. The entering block already
    // spends some of it: of 3840 samples (80 ms at 48 kHz), a block of 480 leaves 3360.
    if (graceCount_ > 0) {
        graceCount_ = subtractFloor0(graceCount_, frames);
        voiceBlock = true;
    }

    // 8.-10. Levels and floors.
    if (voiceBlock) {
        // Moves in voice blocks only, so pauses do not drag down the level that the gain is
        // computed from.
        smoothedSpeechDb_ = onePoleStep(smoothedSpeechDb_, speechDb,
                                        blockRateCoef(frames, kSpeechSmoothMs, fs, kMinTimeMs));
        holdCount_ = holdSamples_;
        // A block can count as voice while its speech band barely clears the floor; the input
        // floor goes on learning then.
        if (speechConf < p.speech_confidence_learning_threshold)
            learnInputFloor(inputDb, frames);
    } else {
        // The speech floor learns only outside voice, falling faster than it rises.
        const float ms = speechFloorDb_ > speechDb ? kSpeechFloorFallMs : kSpeechFloorRiseMs;
        speechFloorDb_ = onePoleStep(speechFloorDb_, std::min(inputDb, speechDb),
                                     blockRateCoef(frames, ms, fs, kMinTimeMs));
        holdCount_ = subtractFloor0(holdCount_, frames);
        learnInputFloor(inputDb, frames);
    }

    // 11. Desired gain.
    const bool frozen = !(voiceBlock || holdCount_ > 0);
    float desired = 0.0f;
    float instant = 0.0f;
    if (!frozen) {
        desired = (p.target_voice_db - smoothedSpeechDb_) * p.strength;
        instant = desired;
        if (speechDb > p.noise_guard_db) {
            instant = (p.target_voice_db - speechDb) * p.strength;
            // Taking the smaller gain reacts to a loud onset before the smoothed level catches up.
            // With target -42, strength 0.7, smoothed -52 and this block at -44, the choice is 1.4
            // dB instead of 7.
            desired = std::min(desired, instant);
        }
    }

    // 12. Guards and range.
    const bool noiseGuard = speechFloorDb_ + desired > p.max_output_noise_db;
    // Lowers the gain until the floor lands on the limit: floor -55 and limit -48 allow 7 dB.
    if (noiseGuard)
        desired = p.max_output_noise_db - speechFloorDb_;
    const bool peakGuard = desired + peakDb > p.peak_guard_db;
    if (peakGuard)
        desired = p.peak_guard_db - peakDb;
    // The range comes last, so min_gain_db can lift the result above what a guard asked for.
    desired = desired < p.min_gain_db ? p.min_gain_db : std::min(p.max_gain_db, desired);

    // 13. Gain smoothing.
    float target = 0.0f;
    // While frozen the target stays 0 dB and is approached with this time, whatever the guards did
    // to desired.
    float ms = std::max(kMinTimeMs, p.silence_return_ms);
    bool fastDrop = false;
    if (!frozen) {
        target = desired;
        fastDrop = gainDb_ - desired >= kFastDropDb;
        if (fastDrop)
            ms = std::max(kMinTimeMs, std::min(kFastDropCapMs, p.gain_down_ms));
        else
            ms = std::max(kMinTimeMs, desired > gainDb_ ? p.gain_up_ms : p.gain_down_ms);
    }
    gainDb_ = onePoleStep(gainDb_, target, blockRateCoef(frames, ms, fs, kMinTimeMs));

    // 14. Apply. The gain ramps across the block from the last block's value to this one's, so
    // block edges make no steps; the mix glides per frame.
    const float g = dbToLin(gainDb_);
    const float from = appliedGain_;
    // Updated even when disabled or fully dry, so the ramp always starts from the previous block's
    // gain.
    appliedGain_ = g;
    if (enabled_ && (currentMix_ > 0.0f || p.mix > 0.0f)) {
        float mix = currentMix_;
        const size_t total = static_cast<size_t>(frames) * channels;
        // Once a glide step leaves the mix as it is (at its value, or as close as float steps
        // allow), every step of the block does: with a steady gain one change then serves
        // every sample.
        float next = mix;
        next += (p.mix - next) * mixStep_;
        const bool mixSettled = next == mix;
        if (mixSettled && from == g) {
            // Adding x * (g - 1) * mix blends dry and processed signal in one step: gain 2 at mix
            // 0.5 gives 1.5 x.
            const float change = (g - 1.0f) * mix;
            for (size_t i = 0; i < total; ++i)
                interleaved[i] += interleaved[i] * change;
        } else if (mixSettled) {
            // The ramp alone, in the same steps as below: without the mix's per-frame glide
            // the frames are independent, and with the channel count known the compiler
            // vectorises the loop.
            const float slope = (g - from) / static_cast<float>(frames);
            const auto ramp = [&](uint32_t n) {
                for (uint32_t f = 0; f + 1 < frames; ++f) {
                    // Counting from f + 1 avoids repeating the last block's gain: from 1 to 2 over
                    // four frames gives 1.25, 1.5, 1.75 and 2.
                    const float change = (from + slope * static_cast<float>(f + 1) - 1.0f) * mix;
                    float* frame = interleaved + static_cast<size_t>(f) * n;
                    for (uint32_t c = 0; c < n; ++c)
                        frame[c] += frame[c] * change;
                }
                // The last frame takes this block's gain exactly.
                const float change = (g - 1.0f) * mix;
                float* frame = interleaved + static_cast<size_t>(frames - 1) * n;
                for (uint32_t c = 0; c < n; ++c)
                    frame[c] += frame[c] * change;
            };
            if (channels == 1)
                ramp(1);
            else if (channels == 2)
                ramp(2);
            else
                ramp(channels);
        } else {
            const float slope = (g - from) / static_cast<float>(frames);
            for (uint32_t f = 0; f < frames; ++f) {
                if (!mixSettled)
                    mix += (p.mix - mix) * mixStep_;
                // The last frame takes this block's gain exactly.
                const float gain = f + 1 == frames ? g : from + slope * static_cast<float>(f + 1);
                const float change = (gain - 1.0f) * mix;
                float* frame = interleaved + static_cast<size_t>(f) * channels;
                for (uint32_t c = 0; c < channels; ++c)
                    frame[c] += frame[c] * change;
            }
        }
        // Kept so that an unfinished glide continues in the next block.
        currentMix_ = mix;
    }

    // 15. Publish.
    inputLevelDb_.exchange(inputDb);
    speechLevelDb_.exchange(speechDb);
    noiseFloorDbCell_.exchange(speechFloorDb_);
    inputNoiseFloorDb_.exchange(inputFloorDb_);
    speechConfidence_.exchange(speechConf);
    inputConfidence_.exchange(inputConf);
    voiceConfidence_.exchange(voiceConf);
    // The instant value is taken before guards and range, the desired one after them.
    instantDesiredGainDb_.exchange(instant);
    desiredGainDb_.exchange(desired);
    currentGainDb_.exchange(gainDb_);
    peakGuardActive_.exchange(peakGuard ? 1 : 0);
    noiseGuardActive_.exchange(noiseGuard ? 1 : 0);
    fastDropActive_.exchange(fastDrop ? 1 : 0);
    frozen_.exchange(frozen ? 1 : 0);
}

AutoGainMetrics AutoGain::metrics() const
{
    // The cells are read one by one, so a copy made during processBlock() can mix values of two
    // blocks.
    AutoGainMetrics m;
    m.input_level_db = inputLevelDb_.get();
    m.speech_level_db = speechLevelDb_.get();
    m.noise_floor_db = noiseFloorDbCell_.get();
    m.input_noise_floor_db = inputNoiseFloorDb_.get();
    m.speech_confidence = speechConfidence_.get();
    m.input_confidence = inputConfidence_.get();
    m.voice_confidence = voiceConfidence_.get();
    m.instant_desired_gain_db = instantDesiredGainDb_.get();
    m.desired_gain_db = desiredGainDb_.get();
    m.current_gain_db = currentGainDb_.get();
    m.peak_guard_active = peakGuardActive_.get();
    m.noise_guard_active = noiseGuardActive_.get();
    m.fast_drop_active = fastDropActive_.get();
    m.frozen = frozen_.get();
    return m;
}

}  // namespace kavo::dsp
