#include "dsp/core/PolyphaseResampler.h"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace kavo::dsp {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Odd block sizes, so that every phase meets a block edge.
const std::vector<uint32_t> kBlocks = {441, 17, 1000, 1, 480};

using Convert = std::function<uint32_t(const float* in, uint32_t frames, float* out, uint32_t room)>;

// Runs a mono signal through `convert` in blocks cycling through kBlocks.
std::vector<float> runBlocks(const std::vector<float>& x, double ratio, const Convert& convert)
{
    std::vector<float> out;
    std::vector<float> block(static_cast<std::size_t>(1000 * ratio) + 300);
    for (std::size_t at = 0, k = 0; at < x.size(); ++k) {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(kBlocks[k % kBlocks.size()], x.size() - at));
        const uint32_t generated = convert(x.data() + at, n, block.data(), static_cast<uint32_t>(block.size()));
        out.insert(out.end(), block.begin(), block.begin() + generated);
        at += n;
    }
    return out;
}

std::vector<float> sine(double freq, double rate, std::size_t frames, double amp = 0.5)
{
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(amp * std::sin(2 * kPi * freq * static_cast<double>(i) / rate));
    return x;
}

// A least-squares fit of a sine of `freq` to y[from, to): its amplitude, its phase lag in
// samples of `rate`, and what is left over (THD+N) in dB below the fitted sine.
struct SineFit { double amplitude, lagFrames, residualDb; };
SineFit fitSine(const std::vector<float>& y, double freq, double rate, std::size_t from, std::size_t to)
{
    const double w = 2 * kPi * freq / rate;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double s = std::sin(w * i), c = std::cos(w * i);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double residual = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double d = y[i] - (a * std::sin(w * i) + b * std::cos(w * i));
        residual += d * d;
    }
    const double amplitude = std::hypot(a, b);
    // a sin(wi) + b cos(wi) = A sin(w (i - lag))
    double lag = -std::atan2(b, a) / w;
    const double period = rate / freq;
    lag = std::fmod(lag + 100 * period, period);
    const double rmsResidual = std::sqrt(residual / static_cast<double>(to - from));
    return {amplitude, lag, 20 * std::log10(std::max(rmsResidual, 1e-20) / (amplitude / std::sqrt(2.0)))};
}

double rmsDb(const std::vector<float>& y, std::size_t from, std::size_t to, double reference)
{
    double e = 0;
    for (std::size_t i = from; i < to; ++i)
        e += static_cast<double>(y[i]) * y[i];
    return 20 * std::log10(std::max(std::sqrt(e / static_cast<double>(to - from)), 1e-20) / (reference / std::sqrt(2.0)));
}

struct Converters {
    PolyphaseResampler poly;
    SRC_STATE* src = nullptr;
    double ratio;
    Converters(int in, int out) : ratio(static_cast<double>(out) / in)
    {
        EXPECT_TRUE(poly.setUp(in, out, 1, 1000));
        int error = 0;
        src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    }
    ~Converters() { src_delete(src); }
    Convert polyphase()
    {
        return [this](const float* in, uint32_t n, float* out, uint32_t room) {
            uint32_t generated = 0;
            EXPECT_TRUE(poly.process(in, n, out, room, generated));
            return generated;
        };
    }
    Convert samplerate()
    {
        return [this](const float* in, uint32_t n, float* out, uint32_t room) {
            SRC_DATA d{};
            d.data_in = in;
            d.input_frames = n;
            d.data_out = out;
            d.output_frames = room;
            d.src_ratio = ratio;
            EXPECT_EQ(src_process(src, &d), 0);
            return static_cast<uint32_t>(d.output_frames_gen);
        };
    }
};

// The fixed-ratio stages beside libsamplerate's medium converter (what they replace), on the
// same signals: both conversions of the 44.1 kHz bridge and two other common rates. Prints
// a table of both and holds the polyphase stage to at least libsamplerate's quality. The
// delay is the output frames held back at the start plus the phase lag after them
// (libsamplerate holds its delay back; the polyphase stage starts at once, lagging).
TEST(PolyphaseResampler, AtLeastTheQualityOfLibsamplerateMedium)
{
    struct Case { int in, out; };
    const Case cases[] = {{44100, 48000}, {48000, 44100}, {16000, 48000}, {48000, 96000}};
    std::printf("%-14s %-11s %9s %12s %12s %14s\n", "conversion", "converter", "freq Hz", "THD+N dB", "ripple dB",
                "delay (out)");
    for (const Case& c : cases) {
        const double lowNyquist = 0.5 * std::min(c.in, c.out);
        const std::size_t frames = static_cast<std::size_t>(c.in) / 2;
        for (double share : {0.005, 0.05, 0.25, 0.5, 0.75, 0.9}) {
            const double freq = share * lowNyquist;
            const auto x = sine(freq, c.in, frames);
            Converters conv(c.in, c.out);
            ASSERT_TRUE(conv.poly.ready());
            const auto poly = runBlocks(x, conv.ratio, conv.polyphase());
            const auto lsr = runBlocks(x, conv.ratio, conv.samplerate());
            const std::size_t from = static_cast<std::size_t>(0.1 * c.out), to = std::min(poly.size(), lsr.size()) - 64;
            const SineFit p = fitSine(poly, freq, c.out, from, to);
            const SineFit s = fitSine(lsr, freq, c.out, from, to);
            const double expectedCount = static_cast<double>(frames) * conv.ratio;
            const double pDelay = expectedCount - static_cast<double>(poly.size()) + p.lagFrames;
            const double sDelay = expectedCount - static_cast<double>(lsr.size()) + s.lagFrames;
            const double pRipple = 20 * std::log10(p.amplitude / 0.5), sRipple = 20 * std::log10(s.amplitude / 0.5);
            char what[32];
            std::snprintf(what, sizeof what, "%d->%d", c.in, c.out);
            std::printf("%-14s %-11s %9.0f %12.1f %12.5f %14.2f\n", what, "polyphase", freq, p.residualDb, pRipple,
                        pDelay);
            std::printf("%-14s %-11s %9.0f %12.1f %12.5f %14.2f\n", what, "src medium", freq, s.residualDb, sRipple,
                        sDelay);
            SCOPED_TRACE(std::string(what) + " at " + std::to_string(freq) + " Hz");
            // Near float's own noise floor the two cannot be told apart.
            EXPECT_LT(p.residualDb, -130.0);
            EXPECT_TRUE(p.residualDb < -138.0 || p.residualDb <= s.residualDb + 1.0) << p.residualDb;
            EXPECT_LT(std::abs(pRipple), 0.001);
            EXPECT_LE(std::abs(pRipple), std::abs(sRipple) + 0.001);
            // The phase lag is the announced delay, in output frames (modulo a period).
            const double period = c.out / freq;
            const double expected = std::fmod(conv.poly.delayFrames() * conv.ratio, period);
            const double off = std::abs(p.lagFrames - expected);
            EXPECT_LT(std::min(off, period - off), 0.01);
        }
    }
}

// Down to 44.1 kHz, whatever lies between its Nyquist frequency and 24 kHz must not fold
// back into the band: the output of a tone there stays below the signal by 120 dB.
TEST(PolyphaseResampler, RejectsWhatWouldAlias)
{
    std::printf("%-11s %9s %12s\n", "converter", "freq Hz", "alias dB");
    for (double freq : {22100.0, 22500.0, 23000.0, 23900.0}) {
        const auto x = sine(freq, 48000, 24000);
        Converters conv(48000, 44100);
        const auto poly = runBlocks(x, conv.ratio, conv.polyphase());
        const auto lsr = runBlocks(x, conv.ratio, conv.samplerate());
        const std::size_t from = 4410, to = std::min(poly.size(), lsr.size()) - 64;
        const double p = rmsDb(poly, from, to, 0.5), s = rmsDb(lsr, from, to, 0.5);
        std::printf("%-11s %9.0f %12.1f\n%-11s %9.0f %12.1f\n", "polyphase", freq, p, "src medium", freq, s);
        EXPECT_LT(p, -120.0) << freq;
        EXPECT_LE(p, s + 1.0) << freq;
    }
}

TEST(PolyphaseResampler, StreamsAtTheExactRatioAndRestartsOnReset)
{
    PolyphaseResampler r;
    ASSERT_TRUE(r.setUp(44100, 48000, 2, 441));
    EXPECT_EQ(r.phases(), 160u);
    EXPECT_EQ(r.tapsPerPhase() % 8, 0u);
    EXPECT_DOUBLE_EQ(r.delayFrames(), 0.5 * r.tapsPerPhase());
    std::vector<float> in(441 * 2), out(r.maxOutFrames(441) * 2);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i / 2)) * (i % 2 ? -0.5 : 0.5));
    // 10 ms in, 10 ms out, block after block, from the first block on.
    uint32_t generated = 0;
    std::vector<float> first;
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(r.process(in.data(), 441, out.data(), static_cast<uint32_t>(out.size() / 2), generated));
        EXPECT_EQ(generated, 480u);
        if (k == 0)
            first.assign(out.begin(), out.begin() + 960);
    }
    // The two channels are kept apart: the right one is the left one negated.
    for (uint32_t i = 0; i < 480; ++i)
        ASSERT_FLOAT_EQ(out[2 * i + 1], -out[2 * i]);
    r.reset();
    ASSERT_TRUE(r.process(in.data(), 441, out.data(), static_cast<uint32_t>(out.size() / 2), generated));
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 960), first);

    // Refused: more frames than set up, too little room, and ratios without a small fraction.
    EXPECT_FALSE(r.process(in.data(), 442, out.data(), 1000, generated));
    EXPECT_FALSE(r.process(in.data(), 441, out.data(), r.maxOutFrames(441) - 1, generated));
    EXPECT_FALSE(r.setUp(44056, 48000, 1, 441));
    EXPECT_FALSE(r.ready());
    EXPECT_FALSE(r.setUp(0, 48000, 1, 441));
}

}  // namespace
}  // namespace kavo::dsp
