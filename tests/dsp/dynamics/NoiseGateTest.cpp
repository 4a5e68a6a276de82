#include "dsp/core/DspLog.h"
#include "dsp/core/DspMath.h"
#include "dsp/dynamics/NoiseGate.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using namespace kavo::dsp;
using kavo::dsp::test::dbToAmplitude;

namespace {

constexpr int kRate = 48000;

// A gate with a fixed threshold of -40 dB (close threshold -43 dB) whose envelope follows the
// input within a few samples, so levels are set directly by the input value.
void useFixedThreshold(NoiseGate& gate, float holdMs)
{
    NoiseGateParams p;
    p.relative_threshold_enable = 0;
    p.threshold_db = -40.0f;
    p.hysteresis_db = 3.0f;
    p.attack_ms = 0.1f;
    p.release_ms = 0.1f;
    p.hold_ms = holdMs;
    p.expansion_ratio = 2.0f;  // K = 10 dB
    p.attenuation_db = -20.0f;
    gate.setParams(p);
    gate.configure(kRate, 1);
}

// Feeds `frames` mono frames of `value` one frame at a time; returns each frame's gain
// (output / input) and, when asked, the state after each frame.
std::vector<float> feed(NoiseGate& gate, float value, uint32_t frames, std::vector<NoiseGate::State>* states = nullptr)
{
    std::vector<float> gains;
    gains.reserve(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        float s = value;
        gate.processBlock(&s, 1);
        gains.push_back(s / value);
        if (states)
            states->push_back(gate.state());
    }
    return gains;
}

std::vector<std::string> g_lines;
void captureLog(int level, const char* tag, const char* fmt, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, args);
    g_lines.push_back(std::to_string(level) + " " + tag + " " + text);
}

}  // namespace

TEST(NoiseGate, ConstructorStartsFromItsOwnDefaultsAndIdleMetrics)
{
    NoiseGate gate;
    const NoiseGateParams& p = gate.params();
    EXPECT_FLOAT_EQ(p.relative_threshold_db, 12.0f);
    EXPECT_FLOAT_EQ(p.absolute_floor_db, -65.0f);
    EXPECT_FLOAT_EQ(p.noise_track_ms, 1200.0f);
    EXPECT_FLOAT_EQ(p.release_ms, 80.0f);
    EXPECT_FLOAT_EQ(p.hold_ms, 100.0f);
    EXPECT_EQ(gate.sampleRate(), 48000);
    EXPECT_EQ(gate.channels(), 1);
    EXPECT_EQ(gate.holdSamples(), 4800u);

    const NoiseGateMetrics m = gate.metrics();
    EXPECT_EQ(m.gate_open, 1);
    EXPECT_FLOAT_EQ(m.gain_db, 0.0f);
    EXPECT_FLOAT_EQ(m.env_db, -120.0f);
    EXPECT_FLOAT_EQ(m.noise_floor_db, -75.0f);
    EXPECT_FLOAT_EQ(m.effective_threshold_db, -63.0f);  // max(-65, -75 + 12)

    // The effect's record differs where the unit's constructor does.
    EXPECT_FLOAT_EQ(NoiseGateParams{}.relative_threshold_db, 7.0f);
    EXPECT_FLOAT_EQ(NoiseGateParams{}.hold_ms, 200.0f);
}

TEST(NoiseGate, SettersClampAndSanitizeAgrees)
{
    NoiseGate gate;
    gate.setAbsoluteFloorDb(-100.0f);
    gate.setHysteresisDb(0.0f);
    gate.setAttackMs(0.0f);
    gate.setReleaseMs(-5.0f);
    gate.setRelativeThresholdDb(40.0f);
    gate.setRelativeThresholdEnable(2);
    gate.setNoiseTrackMs(10.0f);
    gate.setAttenuationDb(6.0f);
    gate.setExpansionRatio(9.0f);
    gate.setKneeDb(30.0f);
    gate.setHoldMs(5000.0f);
    gate.setVadInfluence(-1.0f);
    gate.setThresholdDb(-120.0f);  // no clamp

    NoiseGateParams expected;
    expected.absolute_floor_db = -90.0f;
    expected.hysteresis_db = 0.5f;
    expected.attack_ms = 0.1f;
    expected.release_ms = 0.1f;
    expected.relative_threshold_db = 30.0f;
    expected.relative_threshold_enable = 1;
    expected.noise_track_ms = 150.0f;
    expected.attenuation_db = 0.0f;
    expected.expansion_ratio = 8.0f;
    expected.knee_db = 24.0f;
    expected.hold_ms = 2000.0f;
    expected.vad_influence = 0.0f;
    expected.threshold_db = -120.0f;

    const NoiseGateParams& got = gate.params();
    EXPECT_FLOAT_EQ(got.absolute_floor_db, expected.absolute_floor_db);
    EXPECT_FLOAT_EQ(got.hysteresis_db, expected.hysteresis_db);
    EXPECT_FLOAT_EQ(got.attack_ms, expected.attack_ms);
    EXPECT_FLOAT_EQ(got.release_ms, expected.release_ms);
    EXPECT_FLOAT_EQ(got.relative_threshold_db, expected.relative_threshold_db);
    EXPECT_EQ(got.relative_threshold_enable, expected.relative_threshold_enable);
    EXPECT_FLOAT_EQ(got.noise_track_ms, expected.noise_track_ms);
    EXPECT_FLOAT_EQ(got.attenuation_db, expected.attenuation_db);
    EXPECT_FLOAT_EQ(got.expansion_ratio, expected.expansion_ratio);
    EXPECT_FLOAT_EQ(got.knee_db, expected.knee_db);
    EXPECT_FLOAT_EQ(got.hold_ms, expected.hold_ms);
    EXPECT_FLOAT_EQ(got.vad_influence, expected.vad_influence);
    EXPECT_FLOAT_EQ(got.threshold_db, expected.threshold_db);
    EXPECT_EQ(gate.holdSamples(), 96000u);  // 2000 ms at 48 kHz

    // The record-level sanitiser stores what the setters would.
    NoiseGateParams raw;
    raw.absolute_floor_db = -100.0f;
    raw.hysteresis_db = 0.0f;
    raw.attack_ms = 0.0f;
    raw.relative_threshold_enable = 2;
    NoiseGate::sanitizeParams(&raw);
    EXPECT_FLOAT_EQ(raw.absolute_floor_db, -90.0f);
    EXPECT_FLOAT_EQ(raw.hysteresis_db, 0.5f);
    EXPECT_FLOAT_EQ(raw.attack_ms, 0.1f);
    EXPECT_EQ(raw.relative_threshold_enable, 1);
    NoiseGate::sanitizeParams(nullptr);
}

TEST(NoiseGate, HoldLengthFollowsRateAndIsCappedAtTwoSeconds)
{
    struct Case { int rate; float holdMs; uint32_t samples; };
    for (const Case c : {Case{48000, 200.0f, 9600}, Case{48000, 0.0f, 0}, Case{44100, 100.0f, 4410},
                         Case{16000, 2000.0f, 32000}, Case{48000, 0.01f, 0}}) {
        NoiseGate gate;
        gate.setHoldMs(c.holdMs);
        gate.configure(c.rate, 1);
        EXPECT_EQ(gate.holdSamples(), c.samples) << c.rate << " Hz, " << c.holdMs << " ms";
    }
}

TEST(NoiseGate, ToneAboveThresholdStaysOpenAtUnityGain)
{
    NoiseGate gate;
        useFixedThreshold(gate, 200.0f);
    const std::vector<float> gains = feed(gate, dbToAmplitude(-20.0f), 4800);
    for (float g : gains)
        ASSERT_EQ(g, 1.0f);
    EXPECT_EQ(gate.metrics().gate_open, 1);
    EXPECT_FLOAT_EQ(gate.metrics().gain_db, 0.0f);
    EXPECT_NEAR(gate.metrics().env_db, -20.0f, 1e-3f);
}

TEST(NoiseGate, HoldKeepsUnityGainForTheHoldLengthThenClosesAndReopensWithTheirTimes)
{
    struct Case { float holdMs; uint32_t unityFrames; };
    for (const Case c : {Case{200.0f, 9600}, Case{0.0f, 0}}) {
        SCOPED_TRACE(c.holdMs);
        NoiseGate gate;
        useFixedThreshold(gate, c.holdMs);
        feed(gate, dbToAmplitude(-20.0f), 2400);

        // -60 dB: 20 dB below the threshold, two curve widths, so the full 20 dB of attenuation.
        std::vector<NoiseGate::State> states;
        const std::vector<float> gains = feed(gate, dbToAmplitude(-60.0f), 40000, &states);
        size_t start = 0;
        while (start < states.size() && states[start] == NoiseGate::State::Open)
            ++start;
        ASSERT_LT(start, 100u) << "the envelope falls below the close threshold within a few samples";
        EXPECT_EQ(states[start], c.holdMs > 0 ? NoiseGate::State::Hold : NoiseGate::State::Closed);

        // The frame that starts the hold counts as a hold frame.
        for (size_t i = start; i < start + c.unityFrames; ++i)
            ASSERT_EQ(gains[i], 1.0f) << i - start;
        const size_t closed = start + c.unityFrames;
        EXPECT_EQ(states[closed], NoiseGate::State::Closed);
        EXPECT_LT(gains[closed], 1.0f);
        EXPECT_EQ(gate.metrics().gate_open, 0);

        if (c.unityFrames == 0)
            continue;  // closing from -43 dB: the target still moves while the envelope falls
        // Settled at -60 dB: g = 0.1 + 0.9 * k^n with the 50 ms closing coefficient.
        const double k = std::exp(-1.0 / (0.05 * kRate));
        for (const size_t n : {size_t{1}, size_t{2400}, size_t{12000}})
            EXPECT_NEAR(gains[closed + n - 1], 0.1 + 0.9 * std::pow(k, n), 1e-4) << n;

        // Reopening from about 0.1 takes the 5 ms opening time: about 1 - 0.9 / e after 5 ms
        // (less the few frames the envelope needs to cross the threshold), not the 50 ms.
        const std::vector<float> reopen = feed(gate, dbToAmplitude(-20.0f), 1200);
        EXPECT_GT(reopen[239], 0.63f);
        EXPECT_LT(reopen[239], 0.68f);
        EXPECT_GT(reopen[1199], 0.99f);
    }
}

TEST(NoiseGate, HysteresisKeepsEachStateBetweenTheTwoThresholds)
{
    NoiseGate gate;
        useFixedThreshold(gate, 50.0f);
    std::vector<NoiseGate::State> states;
    const float between = dbToAmplitude(-41.5f);  // below open (-40), above close (-43)

    feed(gate, dbToAmplitude(-20.0f), 2400);
    feed(gate, between, 4800, &states);
    EXPECT_EQ(states.back(), NoiseGate::State::Open) << "an open gate does not close above -43 dB";

    feed(gate, dbToAmplitude(-50.0f), 4800);
    states.clear();
    feed(gate, between, 4800, &states);
    EXPECT_EQ(states.back(), NoiseGate::State::Closed) << "a closed gate does not open below -40 dB";

    states.clear();
    feed(gate, dbToAmplitude(-39.0f), 200, &states);
    EXPECT_EQ(states.back(), NoiseGate::State::Open);

    // Back above the open threshold during the hold reopens at once.
    feed(gate, dbToAmplitude(-50.0f), 100);
    ASSERT_EQ(gate.state(), NoiseGate::State::Hold);
    feed(gate, dbToAmplitude(-30.0f), 100);
    EXPECT_EQ(gate.state(), NoiseGate::State::Open);
}

TEST(NoiseGate, ClosedCurveWidthFollowsTheExpansionRatio)
{
    // Half the curve width below the threshold is u = 0.5: half the attenuation, -10 dB.
    struct Case { float ratio; float widthDb; };
    for (const Case c : {Case{8.0f, 4.0f}, Case{1.0f, 20.0f}, Case{2.0f, 10.0f}, Case{4.0f, 5.0f}}) {
        NoiseGate gate;
        useFixedThreshold(gate, 0.0f);
        gate.setExpansionRatio(c.ratio);
        feed(gate, dbToAmplitude(-80.0f), 2400);  // closes
        const std::vector<float> gains = feed(gate, dbToAmplitude(-40.0f - c.widthDb / 2), 48000);
        EXPECT_NEAR(20.0f * std::log10(gains.back()), -10.0f, 0.01f) << "ratio " << c.ratio;
        EXPECT_NEAR(gate.metrics().gain_db, -10.0f, 0.01f);
        // One width below gets the full 20 dB.
        const std::vector<float> deep = feed(gate, dbToAmplitude(-40.0f - c.widthDb), 48000);
        EXPECT_NEAR(20.0f * std::log10(deep.back()), -20.0f, 0.01f) << "ratio " << c.ratio;
    }
}

TEST(NoiseGate, QuietRoomFloorSetsTheRelativeThreshold)
{
    struct Case { float absoluteFloorDb; float thresholdDb; };
    for (const Case c : {Case{-90.0f, -73.0f}, Case{-70.0f, -70.0f}}) {
        NoiseGate gate;
        NoiseGateParams p;  // relative threshold 7 dB, on
        p.absolute_floor_db = c.absoluteFloorDb;
        gate.setParams(p);
        gate.configure(kRate, 1);
        // The envelope's rise from 0 leaves a -90 dB minimum in the ring for its first 1.75 s,
        // which the floor follows down before it rises slowly to the room: 30 s settles it.
        std::vector<float> room(4800, dbToAmplitude(-80.0f));
        for (int block = 0; block < 300; ++block) {
            std::vector<float> buf = room;
            gate.process(buf.data(), 4800, 1);
        }
        EXPECT_NEAR(gate.metrics().noise_floor_db, -80.0f, 0.05f);
        EXPECT_NEAR(gate.metrics().effective_threshold_db, c.thresholdDb, 0.05f) << c.absoluteFloorDb;
    }
}

TEST(NoiseGate, FloorRisesOnlyOnceTheMinimaRingIsFullAndWithoutVoice)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { float p; bool rises; };
    for (const Case c : {Case{-1.0f, true}, Case{0.2f, true}, Case{nan, true}, Case{0.5f, false}, Case{1.0f, false}}) {
        SCOPED_TRACE(c.p);
        NoiseGate gate;
        gate.setAttackMs(0.1f);  // no envelope dip below the floor at the start
        gate.configure(kRate, 1);
        gate.setVadProbability(c.p);

        // The sixth quarter-second minimum fills the ring at frame 72000 (1.5 s).
        std::vector<float> level(71999, dbToAmplitude(-50.0f));
        gate.processBlock(level.data(), 71999);
        EXPECT_FLOAT_EQ(gate.metrics().noise_floor_db, -75.0f);

        std::vector<float> more(48000, dbToAmplitude(-50.0f));
        gate.processBlock(more.data(), 48000);
        if (c.rises) {
            // More than 10 dB below the candidate: the 400 ms rise; then the slow one.
            EXPECT_GT(gate.metrics().noise_floor_db, -62.0f);
            EXPECT_LT(gate.metrics().noise_floor_db, -50.0f);
        } else {
            EXPECT_FLOAT_EQ(gate.metrics().noise_floor_db, -75.0f);
        }
    }
}

TEST(NoiseGate, VoiceProbabilityMovesTheThreshold)
{
    struct Case { float p; float influence; float shiftDb; };
    for (const Case c : {Case{1.0f, 1.0f, -12.0f}, Case{0.0f, 1.0f, 12.0f}, Case{-1.0f, 1.0f, 0.0f},
                         Case{0.75f, 0.5f, -3.0f}, Case{1.0f, 0.0005f, 0.0f}}) {
        NoiseGate gate;
        useFixedThreshold(gate, 200.0f);
        gate.setVadInfluence(c.influence);
        gate.setVadProbability(c.p);
        std::vector<float> block(480, 0.01f);
        gate.process(block.data(), 480, 1);
        EXPECT_NEAR(gate.metrics().effective_threshold_db, -40.0f + c.shiftDb, 1e-4f)
            << "p " << c.p << " influence " << c.influence;
    }
}

TEST(NoiseGate, FormatChangesResetOrKeepState)
{
    NoiseGate gate;
        useFixedThreshold(gate, 200.0f);
    feed(gate, dbToAmplitude(-20.0f), 2400);
    feed(gate, dbToAmplitude(-60.0f), 20000);
    ASSERT_EQ(gate.metrics().gate_open, 0);

    // setFormat keeps the run state but follows the rate.
    gate.setFormat(44100, 0);
    EXPECT_EQ(gate.sampleRate(), 44100);
    EXPECT_EQ(gate.channels(), 1);
    EXPECT_EQ(gate.holdSamples(), 8820u);
    EXPECT_EQ(gate.state(), NoiseGate::State::Closed);

    // A block of another channel count through process() resets, as configure does.
    std::vector<float> stereo(2 * 480, 0.0f);
    gate.process(stereo.data(), 0, 2);
    EXPECT_EQ(gate.channels(), 2);
    EXPECT_EQ(gate.state(), NoiseGate::State::Open);
    EXPECT_EQ(gate.metrics().gate_open, 1);
    EXPECT_FLOAT_EQ(gate.metrics().env_db, -120.0f);

    // configure with 0 keeps rate and channels and resets.
    gate.configure(0, 0);
    EXPECT_EQ(gate.sampleRate(), 44100);
    EXPECT_EQ(gate.channels(), 2);
}

TEST(NoiseGate, LevelIsTheMeanOverChannelsAndEveryChannelGetsTheGain)
{
    NoiseGate gate;
        useFixedThreshold(gate, 0.0f);
    gate.configure(kRate, 2);
    std::vector<float> silence(2 * 4800, 0.0f);
    gate.processBlock(silence.data(), 4800);
    std::vector<float> block;
    for (int i = 0; i < 48000; ++i) {
        block.push_back(dbToAmplitude(-46.0f) * 2.0f);  // mean over two channels is -46 dB
        block.push_back(0.0f);
    }
    gate.processBlock(block.data(), 48000);
    // 6 dB below the threshold with K = 10: u = 0.6, D = (3 - 1.2) * 0.36 * 20 = 12.96 dB.
    EXPECT_NEAR(kavo::dsp::test::ampToDb(block[2 * 47999] / (dbToAmplitude(-46.0f) * 2.0f)), -12.96f, 0.01f);
    EXPECT_EQ(block[2 * 47999 + 1], 0.0f);
}

TEST(NoiseGate, LogsOnceAtEachHoldStart)
{
    g_lines.clear();
    setLogHook(&captureLog);
    NoiseGate gate;
        useFixedThreshold(gate, 200.0f);
    feed(gate, dbToAmplitude(-20.0f), 2400);
    feed(gate, dbToAmplitude(-60.0f), 20000);
    feed(gate, dbToAmplitude(-20.0f), 2400);
    feed(gate, dbToAmplitude(-60.0f), 200);
    setLogHook(nullptr);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].rfind("3 NoiseGate [HoldStart] closeHold=9600 env=0.00", 0), 0u) << g_lines[0];
    EXPECT_NE(g_lines[0].find("openThr=0.010000 closeThr=0.007079"), std::string::npos) << g_lines[0];
}

TEST(NoiseGate, EnvelopeRisesWithTheAttackAndFallsWithTheReleaseOnANoisyLevel)
{
    // The follower of the mean absolute level, checked block by block against the plain rule
    // on a level that goes up and down from sample to sample (where attack and release take
    // turns). The tolerance is for fused multiply-adds in the unit's build.
    NoiseGateParams p;
    p.attack_ms = 2.0f;
    p.release_ms = 40.0f;
    NoiseGate gate;
    gate.setParams(p);
    for (uint32_t channels : {1u, 2u}) {
        gate.configure(kRate, static_cast<int>(channels));
        const float attack = timeConstantCoef(2.0f, kRate, 0.1f), release = timeConstantCoef(40.0f, kRate, 0.1f);
        uint32_t seed = 99;
        float e = 0.0f, worstDb = 0.0f;
        for (int b = 0; b < 100; ++b) {
            std::vector<float> block(480 * channels);
            for (uint32_t i = 0; i < 480; ++i) {
                float level = 0.0f;
                for (uint32_t c = 0; c < channels; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    const float burst = (b / 10) % 2 ? 0.3f : 0.003f;
                    block[i * channels + c] = burst * ((seed >> 8) / 16777216.0f - 0.5f);
                    level += std::fabs(block[i * channels + c]);
                }
                level /= static_cast<float>(channels);
                e = onePoleStep(e, level, level > e ? attack : release);
            }
            gate.process(block.data(), 480, channels);
            worstDb = std::max(worstDb, std::fabs(gate.metrics().env_db - linToDb(e, 1e-9f)));
        }
        EXPECT_LT(worstDb, 1e-3f) << channels << " channel(s)";
    }
}
