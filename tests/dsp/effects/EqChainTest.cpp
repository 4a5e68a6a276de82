/*
 * Checks the seven-band equaliser in three ways. Its magnitude response, taken from an impulse, is
 * held against filter formulas written out here; renders of two set-ups are compared sample by
 * sample; and blocks of uneven length are compared with a plain serial loop that borrows the
 * unit's designed coefficients but keeps its own memories. A chain is configured before it
 * processes, and a later configure between blocks is expected to change the coefficients while the
 * filter memories live on.
 */
#include "dsp/effects/EqChain.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <vector>

using namespace kavo::dsp;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kFs = 48000.0f;

// Arguments are positional, so a high or low pass has to give a gain of 0 before it can set q or
// the order. Left alone, a band is second order with q 0.707 and slope 1.
EqBandParams band(uint8_t type, float freq, float gainDb = 0.0f, float q = 0.707f, int order = 2, float s = 1.0f)
{
    EqBandParams p;
    p.enable = 1;
    p.type = type;
    p.freq = freq;
    p.gainDb = gainDb;
    p.q = q;
    p.order = order;
    p.s = s;
    return p;
}

// Entries fill the slots from the first one on and the rest keep their default settings. An entry
// is copied as it stands, even with enable 0, which lets a test put a gap between active bands.
// The list may hold at most seven entries, as the index is not checked.
std::array<EqBandParams, 7> bandsWith(std::initializer_list<EqBandParams> enabled)
{
    std::array<EqBandParams, 7> bands{};
    int i = 0;
    for (const auto& b : enabled)
        bands[i++] = b;
    return bands;
}

// Textbook (cookbook) second-order designs, written out independently of the unit.
struct Coefs { double b0, b1, b2, a0, a1, a2; };

// The coefficients are not divided by a0: response() does not need it, and a caller comparing
// single coefficients has to divide first. The shelves follow slope and ignore q, the other types
// follow q and ignore slope.
Coefs cookbook(uint8_t type, double f, double fs, double gainDb, double q, double slope)
{
    // Divided by 40, not 20, because A is the square root of the linear gain. At the centre of a
    // peaking band the response is alpha * A over alpha / A, which is A squared: for 12 dB, A is
    // about 1.995 and its square about 3.98, which is 12 dB again.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = 2 * kPi * f / fs, cw = std::cos(w), sw = std::sin(w);
    const double alpha = sw / (2 * q);
    const double beta = 2 * std::sqrt(A) * sw / 2 * std::sqrt((A + 1 / A) * (1 / slope - 1) + 2);
    switch (type) {
    case kEqPeaking: return {1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A};
    case kEqLowShelf:
        return {A * ((A + 1) - (A - 1) * cw + beta), 2 * A * ((A - 1) - (A + 1) * cw),
                A * ((A + 1) - (A - 1) * cw - beta), (A + 1) + (A - 1) * cw + beta,
                -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - beta};
    case kEqHighShelf:
        return {A * ((A + 1) + (A - 1) * cw + beta), -2 * A * ((A - 1) + (A + 1) * cw),
                A * ((A + 1) + (A - 1) * cw - beta), (A + 1) - (A - 1) * cw + beta,
                2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - beta};
    case kEqHighPass: return {(1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    // Every type without a case of its own is designed as a low pass.
    default: return {(1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    }
}

std::complex<double> response(const Coefs& c, double f, double fs)
{
    // The transfer function is evaluated on the unit circle, where one sample of delay turns the
    // phase by -2 pi f / fs.
    const std::complex<double> z1 = std::polar(1.0, -2 * kPi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    return (c.b0 + c.b1 * z1 + c.b2 * z2) / (c.a0 + c.a1 * z1 + c.a2 * z2);
}

// One-pole stages: y = a*y1 + (1-a)*x (low pass), y = (1+a)/2*(x - x1) + a*y1 (high pass).
std::complex<double> firstOrderResponse(bool highPass, double fc, double f, double fs)
{
    // For 1000 Hz at 48 kHz this is about 0.877. The factors below set the passband to one: the
    // low pass gives (1 - a) / (1 - a) at 0 Hz, the high pass (1 + a) / 2 * 2 / (1 + a) at half
    // the rate.
    const double a = std::exp(-2 * kPi * fc / fs);
    const std::complex<double> z1 = std::polar(1.0, -2 * kPi * f / fs);
    if (highPass)
        return (1 + a) / 2 * (1.0 - z1) / (1.0 - a * z1);
    return (1 - a) / (1.0 - a * z1);
}

double toDb(std::complex<double> h) { return 20 * std::log10(std::abs(h)); }

float maxDiff(const std::vector<float>& a, const std::vector<float>& b)
{
    // Vectors of different length give infinity, so a comparison against any finite bound fails
    // instead of judging only the common part.
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// The chain's measured magnitude at f: the DFT of its impulse response at that frequency.
double measuredDb(const std::array<EqBandParams, 7>& bands, double f, float fs = kFs)
{
    EqChain eq;
    eq.configure(fs, 1, bands.data());
    // 65536 samples are about 1.4 s at 48 kHz. The sum below equals the true response only if the
    // impulse response has died away by then, which matters when adding very low or very narrow
    // bands. The chain is new for each probe, so no earlier signal is mixed in.
    std::vector<float> h(1 << 16, 0.0f);
    h[0] = 1.0f;
    eq.process(h.data(), static_cast<uint32_t>(h.size()), 1);
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < h.size(); ++n)
        sum += static_cast<double>(h[n]) * std::polar(1.0, -2 * kPi * f * static_cast<double>(n) / fs);
    return toDb(sum);
}

// The largest sample-to-sample step in [from, to).
float largestStep(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    // The first step measured is the one from sample from - 1 to from, so from must be at least 1.
    // Passing the split point therefore includes the step across the split itself.
    float worst = 0.0f;
    for (std::size_t i = from; i < to; ++i)
        worst = std::max(worst, std::abs(x[i] - x[i - 1]));
    return worst;
}

std::vector<float> tone(uint32_t frames, uint32_t channels, double freq, float amp = 0.5f)
{
    std::vector<float> x(frames * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            x[i * channels + c] = amp * static_cast<float>(std::sin(2 * kPi * freq * i / kFs + c));
    // The channel number is added as a phase in radians, so the channels carry different samples
    // and a mix-up between them shows.
    return x;
}

// The signal is taken by value, so the caller's input stays usable for a second render. Each call
// runs a new chain over a single block.
std::vector<float> render(const std::array<EqBandParams, 7>& bands, std::vector<float> x, uint32_t channels = 1)
{
    EqChain eq;
    eq.configure(kFs, channels, bands.data());
    eq.process(x.data(), static_cast<uint32_t>(x.size() / channels), channels);
    return x;
}

}  // namespace

TEST(EqChain, SecondOrderBandsMatchTheTextbookResponse)
{
    struct Case { uint8_t type; float freq, gainDb, q, s; };
    const Case cases[] = {
        {kEqPeaking, 1000, 9, 1.4f, 1}, {kEqPeaking, 3000, -12, 0.5f, 1}, {kEqLowShelf, 200, 6, 0.707f, 1},
        {kEqLowShelf, 300, -8, 0.707f, 0.5f}, {kEqHighShelf, 6000, 5, 0.707f, 1}, {kEqHighShelf, 8000, -10, 0.707f, 2},
        {kEqHighPass, 120, 0, 0.707f, 1}, {kEqHighPass, 80, 0, 2.0f, 1}, {kEqLowPass, 9000, 0, 0.707f, 1},
    };
    for (const Case& c : cases) {
        const auto bands = bandsWith({band(c.type, c.freq, c.gainDb, c.q, 2, c.s)});
        const Coefs ref = cookbook(c.type, c.freq, kFs, c.gainDb, c.q, c.s);
        // The highest case frequency, 9000 Hz, is probed at 18000 Hz, still below half the rate. A
        // case above 12000 Hz would put the doubled probe past 24000 Hz, where it folds back.
        for (double f : {50.0, 0.5 * c.freq, double(c.freq), 2.0 * c.freq, 15000.0}) {
            EXPECT_NEAR(measuredDb(bands, f), toDb(response(ref, f, kFs)), 0.01)
                << "type " << int(c.type) << " at " << c.freq << " Hz, probe " << f;
        }
    }
}

TEST(EqChain, AnchorsOfTheResponse)
{
    // Values any equaliser user expects, independent of the formulas above.
    EXPECT_NEAR(measuredDb(bandsWith({band(kEqPeaking, 1000, 9, 1.0f)}), 1000), 9.0, 0.01);
    EXPECT_NEAR(measuredDb(bandsWith({band(kEqLowShelf, 200, 6)}), 20), 6.0, 0.05);
    EXPECT_NEAR(measuredDb(bandsWith({band(kEqHighShelf, 4000, -6)}), 20000), -6.0, 0.1);
    // At its corner a second-order pass filter has a magnitude equal to q, and 0.7071 is -3.01 dB.
    EXPECT_NEAR(measuredDb(bandsWith({band(kEqHighPass, 100, 0, 0.7071f)}), 100), -3.01, 0.01);
    // Two sections that both used the band's q of 0.5 would give 0.25, about -12 dB, at the
    // corner. Reaching -3.01 dB shows that order 4 picks its own section values.
    EXPECT_NEAR(measuredDb(bandsWith({band(kEqLowPass, 2000, 0, 0.5f, 4)}), 2000), -3.01, 0.01);
    // From 500 down to 125 Hz is two octaves, so the slope gives about 48 dB.
    EXPECT_NEAR(measuredDb(bandsWith({band(kEqHighPass, 500, 0, 0.5f, 4)}), 125), -48.2, 0.3);  // 24 dB/oct
    // The two sections have to share the gain: with 12 dB in each, the centre would stand at 24
    // dB.
    EXPECT_NEAR(measuredDb(bandsWith({band(kEqPeaking, 1000, 12, 2.0f, 4)}), 1000), 12.0, 0.01);
}

TEST(EqChain, OddOrdersAddTheFirstOrderStage)
{
    struct Case { uint8_t type; int order; float q; };
    for (const Case c : {Case{kEqHighPass, 1, 0.7f}, Case{kEqLowPass, 1, 0.7f}, Case{kEqLowPass, 3, 1.3f},
                         Case{kEqHighPass, 3, 0.9f}}) {
        const bool hp = c.type == kEqHighPass;
        const double fc = 1000;
        const auto bands = bandsWith({band(c.type, 1000, 0, c.q, c.order)});
        for (double f : {100.0, 1000.0, 5000.0}) {
            std::complex<double> h = firstOrderResponse(hp, fc, f, kFs);
            // Stages in series multiply their complex responses. Order 3 is the first-order stage
            // times one section with the band's q, while order 1 has no section and its q plays no
            // part.
            if (c.order == 3)
                h *= response(cookbook(c.type, fc, kFs, 0, c.q, 1), f, kFs);
            EXPECT_NEAR(measuredDb(bands, f), toDb(h), 0.01) << "order " << c.order << " probe " << f;
        }
    }
}

TEST(EqChain, OutOfRangeSettingsAreDesignedAtTheirLimits)
{
    // Both settings of a pair go through the unit itself, so a match proves where the limit lies,
    // not that the design at the limit is right; the response tests above cover that. The upper
    // frequency limit of 22800 Hz is 0.475 times the 48 kHz rate.
    struct Case { const char* what; EqBandParams given, designed; };
    const Case cases[] = {
        {"5 Hz is designed at 10 Hz", band(kEqPeaking, 5, 6), band(kEqPeaking, 10, 6)},
        {"30 kHz at 48 kHz is designed at 22800 Hz", band(kEqLowShelf, 30000, 6), band(kEqLowShelf, 22800, 6)},
        {"order 0 acts as order 1", band(kEqHighPass, 300, 0, 0.7f, 0), band(kEqHighPass, 300, 0, 0.7f, 1)},
        {"negative order acts as order 1", band(kEqLowPass, 300, 0, 0.7f, -3), band(kEqLowPass, 300, 0, 0.7f, 1)},
        {"order 7 acts as order 4", band(kEqLowPass, 300, 0, 0.7f, 7), band(kEqLowPass, 300, 0, 0.7f, 4)},
        {"order 4 ignores the band's q", band(kEqHighPass, 300, 0, 3.0f, 4), band(kEqHighPass, 300, 0, 0.3f, 4)},
        {"q 0 is 0.707", band(kEqPeaking, 800, 6, 0.0f), band(kEqPeaking, 800, 6, 0.707f)},
        {"slope 0 is 1", band(kEqHighShelf, 800, 6, 0.7f, 2, 0.0f), band(kEqHighShelf, 800, 6, 0.7f, 2, 1.0f)},
    };
    const auto input = tone(4800, 1, 440);
    for (const Case& c : cases)  // (float settings against double defaults differ in the 8th digit)
        EXPECT_LT(maxDiff(render(bandsWith({c.given}), input), render(bandsWith({c.designed}), input)), 1e-6f)
            << c.what;
}

TEST(EqChain, OrderFourGainBandIsTwoHalfGainSections)
{
    EqChain eq;
    const auto bands = bandsWith({band(kEqPeaking, 1000, 12, 1.0f, 4)});
    eq.configure(kFs, 1, bands.data());
    const auto& st = eq.state(0, 0);
    ASSERT_EQ(st.sections, 2);
    // Half of the band's 12 dB. The unit's sections are stored with a0 divided out, hence the
    // divisions below. The bound of 1e-12 works because 1000, 12 and 1.0 are exact as floats; a q
    // of 0.707f would already differ from the double 0.707 by far more.
    const Coefs six = cookbook(kEqPeaking, 1000, kFs, 6, 1.0, 1);
    for (const auto& s : st.biquad) {
        EXPECT_NEAR(s.b0, six.b0 / six.a0, 1e-12);
        EXPECT_NEAR(s.b1, six.b1 / six.a0, 1e-12);
        EXPECT_NEAR(s.a2, six.a2 / six.a0, 1e-12);
    }
}

TEST(EqChain, PassesAudioThroughWhenItCannotOrNeedNotProcess)
{
    const auto on = bandsWith({band(kEqPeaking, 1000, 12)});
    auto unknownType = bandsWith({band(kEqPeaking, 1000, 12)});
    unknownType[0].type = 7;
    // configured is the channel count given to configure and blockChannels the one given to
    // process, so a case can make the two disagree.
    struct Case { const char* what; float fs; uint32_t configured; const EqBandParams* bands; uint32_t blockChannels; };
    const Case cases[] = {
        {"no band enabled", kFs, 2, nullptr, 2},
        {"a band of unknown type does not count", kFs, 2, unknownType.data(), 2},
        {"block with another channel count", kFs, 2, on.data(), 1},
        {"nine channels", kFs, 9, on.data(), 2},
        {"rate 0", 0.0f, 2, on.data(), 2},
        {"negative rate", -1.0f, 2, on.data(), 2},
    };
    for (const Case& c : cases) {
        EqChain eq;
        eq.configure(kFs, 2, on.data());  // a working set-up first: the bad one must undo it
        eq.configure(c.fs, c.configured, c.bands);
        auto x = tone(512, c.blockChannels, 1000);
        const auto before = x;
        eq.process(x.data(), 512, c.blockChannels);
        // Exact equality is meant: passing through leaves the samples alone, where even a filter
        // with a flat response could round them.
        EXPECT_EQ(x, before) << c.what;
    }
    // Null buffers and empty blocks touch nothing.
    EqChain eq;
    eq.configure(kFs, 1, on.data());
    eq.process(nullptr, 64, 1);
    float canary[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    eq.process(canary, 0, 1);
    EXPECT_EQ(canary[3], 1.0f);
}

TEST(EqChain, RateZeroStaysThroughUntilTheNextValidConfigure)
{
    const auto on = bandsWith({band(kEqPeaking, 1000, 12)});
    EqChain eq;
    eq.configure(0.0f, 2, on.data());
    EXPECT_EQ(eq.channels(), 0u);
    eq.configure(kFs, 2, on.data());
    const auto input = tone(4800, 2, 1000);
    auto x = input;
    eq.process(x.data(), 4800, 2);
    // The chain that began with a bad rate must equal a new one exactly, so nothing of the failed
    // configure may linger in its state.
    EXPECT_EQ(x, render(on, input, 2));
}

TEST(EqChain, ChannelsAreFilteredIndependently)
{
    // Order 3 brings in a first-order stage besides the sections, so both kinds of memory are
    // checked for leaks between channels.
    const auto bands = bandsWith({band(kEqHighPass, 2000, 0, 0.7f, 3), band(kEqPeaking, 500, -6, 2.0f)});
    const auto stereo = tone(4800, 2, 700);
    const auto out = render(bands, stereo, 2);
    for (uint32_t c = 0; c < 2; ++c) {
        std::vector<float> mono(4800);
        for (uint32_t i = 0; i < 4800; ++i)
            mono[i] = stereo[i * 2 + c];
        const auto ref = render(bands, mono);
        // The comparison is exact, so stereo and mono processing must round alike; a separate path
        // for one channel count with other arithmetic would fail here.
        for (uint32_t i = 0; i < 4800; ++i)
            ASSERT_EQ(out[i * 2 + c], ref[i]) << "channel " << c << " frame " << i;
    }
}

TEST(EqChain, ReconfiguringKeepsFilterMemories)
{
    const auto six = bandsWith({band(kEqPeaking, 1000, 6, 1.0f), band(kEqHighPass, 90, 0, 0.7f, 3)});
    const auto input = tone(9600, 1, 1000);
    // The tone repeats every 48 samples and 4810 is 100 periods plus 10 samples, two short of the
    // crest at 12.
    const uint32_t kSplit = 4810;  // near a crest of the tone, where a reset shows
    const auto uninterrupted = render(six, input);

    // The same settings again mid-stream: not one sample differs.
    EqChain eq;
    eq.configure(kFs, 1, six.data());
    auto x = input;
    eq.process(x.data(), kSplit, 1);
    eq.configure(kFs, 1, six.data());
    eq.process(x.data() + kSplit, 9600 - kSplit, 1);
    EXPECT_EQ(x, uninterrupted);

    // A gain change mid-stream: the output moves on smoothly, with no step larger than the
    // steady tone's own largest step, while clearing the memories would jump.
    auto seven = six;
    seven[0].gainDb = 7.0f;
    // Measured well after the start, so the onset of the filters does not enlarge it.
    const float steadyStep = largestStep(uninterrupted, 4000, 4800);
    auto changed = input;
    EqChain live;
    live.configure(kFs, 1, six.data());
    live.process(changed.data(), kSplit, 1);
    live.configure(kFs, 1, seven.data());
    live.process(changed.data() + kSplit, 9600 - kSplit, 1);
    // Going from 6 to 7 dB makes the tone itself about 1.12 times larger, and its steps with it,
    // so the bound has to lie above that.
    EXPECT_LT(largestStep(changed, kSplit, kSplit + 100), 1.2f * steadyStep);

    auto restarted = input;
    EqChain fresh;
    fresh.configure(kFs, 1, six.data());
    fresh.process(restarted.data(), kSplit, 1);
    // The reset is the only difference from the live chain above.
    fresh.reset();
    fresh.configure(kFs, 1, seven.data());
    fresh.process(restarted.data() + kSplit, 9600 - kSplit, 1);
    // This is the control for the check above: it shows that lost memories do produce a step which
    // this measure can see.
    EXPECT_GT(largestStep(restarted, kSplit, kSplit + 100), 2.0f * steadyStep);
}

namespace {

// The chain as one loop over the samples, band after band, with its own memories and the
// coefficients the unit designed: what the unit's pipelined loop must give, for any block size.
class SerialEq {
public:
    // Coefficients are read from designed on every call, so call this after any configure that
    // applies to the block. The memories are not touched by a configure, which is the behaviour
    // the unit must match.
    void process(const EqChain& designed, float* x, uint32_t frames, uint32_t channels)
    {
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < channels; ++c) {
                // The sample stays in double through all bands and is rounded to float once, at
                // the end. Rounding between bands would add differences of its own.
                double v = x[i * channels + c];
                for (int b = 0; b < EqChain::kBands; ++b) {
                    const auto& st = designed.state(b, static_cast<int>(c));
                    // A disabled band passes the sample on and its memories stay as they are.
                    if (st.params.enable == 0)
                        continue;
                    Memories& m = memories_[b][c];
                    if (st.firstOrderActive) {
                        // This stage runs ahead of the sections, as in an order 3 band. Only the
                        // high pass uses the previous input, but both kinds store it.
                        const double y = st.firstOrderHighPass ? st.g * (v - m.x1) + st.a * m.y1 : st.a * m.y1 + st.g * v;
                        m.x1 = v;
                        m.y1 = y;
                        v = y;
                    }
                    for (int s = 0; s < st.sections; ++s) {
                        const auto& q = st.biquad[s];
                        const double y = q.b0 * v + m.z1[s];
                        // The order matters: y needs the old z1, and z1 needs the old z2, so z2 is
                        // written last.
                        m.z1[s] = q.b1 * v - q.a1 * y + m.z2[s];
                        m.z2[s] = q.b2 * v - q.a2 * y;
                        v = y;
                    }
                }
                x[i * channels + c] = static_cast<float>(v);
            }
        }
    }

private:
    // All memories start at zero, like those of a chain that has not yet processed anything.
    struct Memories { double x1 = 0, y1 = 0, z1[2] = {}, z2[2] = {}; };
    Memories memories_[EqChain::kBands][EqChain::kMaxChannels];
};

// Speech-band tones and a little noise, different in each channel.
std::vector<float> programme(uint32_t frames, uint32_t channels)
{
    std::vector<float> x(frames * channels);
    uint32_t seed = 7;
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            // The unsigned product wraps at 32 bits, which is well defined, and the fixed seed
            // makes every run the same. The seed advances for each channel in turn, so the
            // channels get different noise.
            seed = seed * 1664525u + 1013904223u;
            const double t = i / static_cast<double>(kFs);
            x[i * channels + c] = static_cast<float>(0.3 * std::sin(2 * kPi * (180 + 50 * c) * t) +
                                                     0.1 * std::sin(2 * kPi * 3100 * t + c) +
                                                     0.02 * ((seed >> 8) / 16777216.0 - 0.5));
        }
    }
    return x;
}

}  // namespace

TEST(EqChain, BlocksOfAnySizeMatchTheSampleBySampleChain)
{
    // From one stage up to the most the chain holds (a first-order stage and a section, or
    // two sections, in every band), with disabled bands in between; a mid-stream edit keeps
    // every memory. The unit's fused multiply-adds round differently from this reference,
    // hence the tolerance (far below one step of 16-bit audio).
    auto off = band(kEqPeaking, 1000, 6);
    off.enable = 0;
    struct Case { const char* what; std::array<EqBandParams, 7> bands; };
    const Case cases[] = {
        {"one section", bandsWith({band(kEqPeaking, 1000, 6, 1.0f)})},
        {"one first-order high pass", bandsWith({band(kEqHighPass, 200, 0, 0.7f, 1)})},
        {"voice preset", bandsWith({band(kEqHighPass, 80), band(kEqLowShelf, 200, 3), band(kEqPeaking, 500, 3),
                                    band(kEqPeaking, 1500, 3), band(kEqPeaking, 4000, 3), band(kEqHighShelf, 8000, 3),
                                    band(kEqLowPass, 16000)})},
        {"five stages around disabled bands", bandsWith({band(kEqLowPass, 9000, 0, 0.7f, 3), off,
                                                         band(kEqPeaking, 700, -4, 2.0f), off,
                                                         band(kEqHighPass, 120, 0, 0.6f, 3)})},
        {"fourteen stages", bandsWith({band(kEqHighPass, 60, 0, 0.7f, 3), band(kEqLowShelf, 150, 4, 0.7f, 4),
                                       band(kEqPeaking, 400, -3, 1.5f, 4), band(kEqLowPass, 12000, 0, 0.8f, 3),
                                       band(kEqPeaking, 2500, 5, 0.9f, 4), band(kEqHighShelf, 7000, -4, 0.7f, 4),
                                       band(kEqHighPass, 40, 0, 0.7f, 3)})},
    };
    // Several blocks are shorter than the fourteen stages of the largest case, so the pipelined
    // loop also meets blocks that cannot fill it. One round of the ten sizes is 1579 frames.
    const uint32_t sizes[] = {1, 2, 3, 7, 13, 64, 480, 1000, 5, 4};
    for (const Case& c : cases) {
        for (uint32_t channels : {1u, 2u}) {
            const auto input = programme(9000, channels);
            // A copy, because the edit below must not carry over into the run with the other
            // channel count.
            auto bands = c.bands;
            EqChain eq;
            eq.configure(kFs, channels, bands.data());
            SerialEq serial;
            auto x = input, expected = input;
            uint32_t done = 0;
            for (int block = 0; done < 9000; ++block) {
                // Twelve blocks, one round plus blocks of 1 and 2, have then run, so the edit
                // falls at frame 1582. Only the unit is configured; the reference picks up the new
                // coefficients from its state at the next call.
                if (block == 12) {
                    bands[0].freq *= 1.5f;
                    bands[0].gainDb += 2.0f;
                    eq.configure(kFs, channels, bands.data());
                }
                // The last block is cut to what is left: after five rounds and seven more blocks,
                // 535 frames remain where the list says 1000.
                const uint32_t n = std::min(sizes[block % 10], 9000 - done);
                eq.process(x.data() + done * channels, n, channels);
                serial.process(eq, expected.data() + done * channels, n, channels);
                done += n;
            }
            EXPECT_LT(maxDiff(x, expected), 1e-6f) << c.what << ", " << channels << " channel(s)";
        }
    }
}
