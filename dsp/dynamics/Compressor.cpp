#include "dsp/dynamics/Compressor.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/DynamicsMath.h"
#include "dsp/core/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr float kMinTimeMs = 1e-6f;
constexpr float kMeanSquareFloor = 1e-18f;

// The gain change for an overshoot o = level - threshold, with slope = 1/ratio - 1. Written
// as selections without early returns, so a loop over a chunk's levels runs several frames at
// a time; every branch computes what it computes alone.
inline float curve(float overshoot, float slope, float kneeDb)
{
    const float hard = overshoot > 0.0f ? overshoot * slope : 0.0f;
    const float half = 0.5f * kneeDb;
    const float x = overshoot + half;
    const float soft = overshoot <= -half ? 0.0f : (overshoot >= half ? overshoot * slope : x * x * slope / (2.0f * kneeDb));
    return kneeDb <= 0.0f ? hard : soft;
}

}  // namespace

void Compressor::sanitizeParams(CompressorParams* p)
{
    if (!p)
        return;
    sanitizeByTable(kCompressorFields, *p);
}

float Compressor::gainChangeDb(float levelDb, float thresholdDb, float ratio, float kneeDb)
{
    return curve(levelDb - thresholdDb, 1.0f / std::max(ratio, 1.0f) - 1.0f, std::max(kneeDb, 0.0f));
}

void Compressor::configure(int sampleRate, int channels, const CompressorParams& params)
{
    sampleRate_ = sampleRate < 1 ? 48000.0f : static_cast<float>(sampleRate);
    channels_ = channels > 1 ? 2 : 1;
    applyValues(params);
    reset();
}

void Compressor::reset()
{
    makeup_ = makeupTarget_;
    highPassState_.fill(0.0f);
    meanSquare_ = 0.0f;
    gainDb_ = 0.0f;
}

void Compressor::setParams(const CompressorParams& params)
{
    applyValues(params);
}

void Compressor::applyValues(const CompressorParams& params)
{
    params_ = params;
    params_.ratio = std::max(params_.ratio, 1.0f);
    params_.knee_db = std::max(params_.knee_db, 0.0f);
    enabled_ = switchOn(params_.enable);

    const float fs = sampleRate_;
    rmsCoef_ = timeConstantCoef(params_.rms_ms, fs, kMinTimeMs);
    attackCoef_ = timeConstantCoef(params_.attack_ms, fs, kMinTimeMs);
    releaseCoef_ = timeConstantCoef(params_.release_ms, fs, kMinTimeMs);
    makeupTarget_ = dbToLin(params_.makeup_db);
    glide_ = glideStep(fs);
    highPassOn_ = params_.sidechain_hpf_hz > 1.0f;
    highPassPole_ = highPassOn_ ? onePolePole(params_.sidechain_hpf_hz, fs) : 0.0f;
}

KAVO_DSP_HOT void Compressor::processBlock(float* interleaved, uint32_t frames, uint32_t channels)
{
    if (!enabled_ || !interleaved || frames == 0 || channels == 0)
        return;

    const bool stereo = channels >= 2;
    const bool linked = switchOn(params_.link_channels);
    const bool highPass = highPassOn_;
    const float threshold = params_.threshold_db;
    const float slope = 1.0f / params_.ratio - 1.0f;
    const float knee = params_.knee_db;
    const float pole = highPassPole_;
    const float rmsCoef = rmsCoef_, attackCoef = attackCoef_, releaseCoef = releaseCoef_;
    const float makeupTarget = makeupTarget_, glide = glide_;
    float hpL = highPassState_[0];
    float hpR = highPassState_[1];
    float ms = meanSquare_;
    float g = gainDb_;
    float makeup = makeup_;

    // In chunks: the followers run per frame, the dB conversions over whole arrays (vectorised).
    constexpr uint32_t kChunk = 64;
    float meanSquare[kChunk];
    float level[kChunk];
    float target[kChunk];
    float gainDb[kChunk];
    float makeupGain[kChunk];
    float gain[kChunk];
    for (uint32_t first = 0; first < frames; first += kChunk) {
        const uint32_t count = std::min(kChunk, frames - first);
        float* chunk = interleaved + static_cast<size_t>(first) * channels;

        for (uint32_t i = 0; i < count; ++i) {
            const float* frame = chunk + static_cast<size_t>(i) * channels;
            float left = frame[0];
            if (highPass) {
                hpL = pole * hpL + (1.0f - pole) * left;
                left -= hpL;
            }
            float d = left;
            if (stereo) {
                float right = frame[1];
                if (highPass) {
                    hpR = pole * hpR + (1.0f - pole) * right;
                    right -= hpR;
                }
                d = linkLevels(std::fabs(left), std::fabs(right), linked);
            }
            ms = rmsCoef * ms + (1.0f - rmsCoef) * d * d;
            meanSquare[i] = ms;
        }
        std::fill(meanSquare + count, meanSquare + kChunk, ms);
        // 20 log10(sqrt(ms)) is 10 log10(ms); the floor of the root never binds above 1e-18.
        for (uint32_t i = 0; i < kChunk; ++i)
            level[i] = fast::powerToDb(meanSquare[i], kMeanSquareFloor);

        for (uint32_t i = 0; i < kChunk; ++i)
            target[i] = curve(level[i] - threshold, slope, knee);

        for (uint32_t i = 0; i < count; ++i) {
            // More reduction needed (the gain above the target) takes the attack time. The
            // target terms are kept products of their own, so a build that fuses multiply-adds
            // fuses the g terms and the path from one frame's g to the next is one multiply-add.
            const float attacking = attackCoef * g + __builtin_assoc_barrier((1.0f - attackCoef) * target[i]);
            const float releasing = releaseCoef * g + __builtin_assoc_barrier((1.0f - releaseCoef) * target[i]);
            g = g > target[i] ? attacking : releasing;
            gainDb[i] = g;
        }
        std::fill(gainDb + count, gainDb + kChunk, g);
        // Once a glide step leaves the make-up gain as it is, every step does.
        float next = makeup;
        next += (makeupTarget - next) * glide;
        if (next == makeup) {
            std::fill(makeupGain, makeupGain + kChunk, makeup);
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                makeup += (makeupTarget - makeup) * glide;
                makeupGain[i] = makeup;
            }
            std::fill(makeupGain + count, makeupGain + kChunk, makeup);
        }
        for (uint32_t i = 0; i < kChunk; ++i)
            gain[i] = fast::dbToLin(gainDb[i]) * makeupGain[i];

        for (uint32_t i = 0; i < count; ++i) {
            float* frame = chunk + static_cast<size_t>(i) * channels;
            frame[0] *= gain[i];
            if (stereo)
                frame[1] *= gain[i];
        }
    }

    highPassState_ = {hpL, hpR};
    meanSquare_ = ms;
    gainDb_ = g;
    makeup_ = makeup;
}

}  // namespace kavo::dsp
