#pragma once
// What the de-popper and the de-esser share: the format rule and when it resets run state,
// the fade that switches processing in and out, the mix glide, the fast/slow detector
// envelopes, the tracked voice level and the gain state in dB.

#include "dsp/core/DspMath.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

struct SplitBandCore {
    static constexpr float kMinMs = 1e-4f;
    static constexpr float kFadeOff = 1e-4f; // below this a disabled unit passes blocks untouched
    // A gain state this close to 0 dB is applied as unity (the difference is below 2e-6).
    static constexpr float kUnityDb = -1e-5f;

    bool enabled = false;
    bool configured = false;
    float sampleRate = 48000.0f;
    int channels = 2;

    float attackCoef = 0.0f, releaseCoef = 0.0f, voiceCoef = 0.0f, slowCoef = 0.0f, fadeCoef = 0.0f;
    float glide = 0.0f;
    float mix = 0.0f; // current; glides towards the record's value
    float fade = 0.0f;

    float fastEnv = 0.0f, slowEnv = 0.0f, voiceLevel = 0.0f, gainDb = 0.0f;

    // Rates below 1 give 48000; channels below 2 give 1, else 2. True when run state must be
    // reset: never configured, a rate move of more than 0.5 Hz, or a channel change.
    bool applyFormat(int rate, int channelCount)
    {
        const float fs = rate < 1 ? 48000.0f : static_cast<float>(rate);
        const int ch = channelCount < 2 ? 1 : 2;
        const bool reset = !configured || std::fabs(fs - sampleRate) > 0.5f || ch != channels;
        sampleRate = fs;
        channels = ch;
        configured = true;
        return reset;
    }

    void setTimes(float attackMs, float releaseMs, float voiceTrackMs, float slowMs, float fadeMs)
    {
        attackCoef = timeConstantCoef(attackMs, sampleRate, kMinMs);
        releaseCoef = timeConstantCoef(releaseMs, sampleRate, kMinMs);
        voiceCoef = timeConstantCoef(voiceTrackMs, sampleRate, kMinMs);
        slowCoef = timeConstantCoef(slowMs, sampleRate, kMinMs);
        fadeCoef = timeConstantCoef(fadeMs, sampleRate, kMinMs);
        glide = glideStep(sampleRate);
    }

    // A reset starts at the enabled state: processing fully in when on, out when off.
    void resetLevels(float mixTarget)
    {
        fastEnv = slowEnv = voiceLevel = gainDb = 0.0f;
        mix = mixTarget;
        fade = enabled ? 1.0f : 0.0f;
    }

    bool passes() const { return !enabled && fade < kFadeOff; }

    // Per frame: the fade towards on or off and one glide step of the mix.
    void stepFadeAndMix(float mixTarget)
    {
        fade = nextFade();
        mix = nextMix(mixTarget);
    }
    // Whether a step leaves both where they are (the usual case once a switch or a mix change
    // has played out): then every step of the block does, and a block can skip them.
    bool fadeAndMixSettled(float mixTarget) const { return nextFade() == fade && nextMix(mixTarget) == mix; }

    float nextFade() const { return fadeCoef * fade + (1.0f - fadeCoef) * (enabled ? 1.0f : 0.0f); }
    float nextMix(float mixTarget) const { return mix + (mixTarget - mix) * glide; }

    // Moves both envelopes with the detector level d; returns the voice reference level.
    float follow(float d, float fullBand)
    {
        fastEnv = attackReleaseStep(fastEnv, d, attackCoef, releaseCoef);
        slowEnv = onePoleStep(slowEnv, d, slowCoef);
        return voiceLevel > 1e-9f ? voiceLevel : fullBand;
    }

    // The gain state moves towards a deeper cut at the attack rate and back at the release rate.
    float stepGain(float targetDb)
    {
        const float c = targetDb < gainDb ? attackCoef : releaseCoef;
        gainDb = (1.0f - c) * targetDb + c * gainDb;
        return gainDb;
    }

    // The voice level follows the full-band level only while no cut is wanted.
    void trackVoice(float cutDb, float fullBand)
    {
        if (cutDb == 0.0f)
            voiceLevel = onePoleStep(voiceLevel, fullBand, voiceCoef);
    }
};

} // namespace kavo::dsp
