/*
 * Runs a series of equaliser bands over interleaved audio in place, separately for each channel.
 * configure copies the band parameters into every channel in use and designs their coefficients;
 * process then sends each sample through the enabled bands in order, through an optional
 * first-order section and up to two biquads per band. Redesigning leaves the filter memories
 * alone, so settings can change between blocks without restarting the filters. Until a valid
 * configure, and after a reset, audio passes unchanged.
 */
#include "dsp/EqChain.h"

#include "dsp/CpuDispatch.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDefaultQ = 0.707;
// Order-4 high and low pass: the two section qualities of a 4th-order Butterworth.
constexpr double kButterworth4Q[2] = {0.5411961, 1.3065629};

void setIdentity(EqChain::Biquad& s)
{
    // Passes the input through unchanged; the section's memory is not touched.
    s.b0 = 1.0;
    s.b1 = s.b2 = s.a1 = s.a2 = 0.0;
}

void designPass(EqChain::Biquad& s, bool highPass, double f, double fs, double q)
{
    const double w0 = 2.0 * kPi * f / fs;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * (q > 0.0 ? q : kDefaultQ));
    double a0 = 1.0 + alpha;
    if (a0 == 0.0)
        a0 = 1.0;
    // Dividing by a0 brings the coefficients to the form processBlock expects. For a low pass at a
    // quarter of the sample rate with q = 0.707, b0 is 0.5 / 1.707 = 0.293, and the gain at 0 Hz
    // comes to 1.
    if (highPass) {
        s.b0 = s.b2 = (1.0 + cw) / 2.0 / a0;
        s.b1 = -(1.0 + cw) / a0;
    } else {
        s.b0 = s.b2 = (1.0 - cw) / 2.0 / a0;
        s.b1 = (1.0 - cw) / a0;
    }
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha) / a0;
}

void designGainSection(EqChain::Biquad& s, uint8_t type, double f, double fs, double q, double slope,
                       double gainDb)
{
    // The square root of the section's linear gain: the numerator and denominator each contribute
    // one factor A. At +12 dB, A is 1.995 and the gain at the peak 3.98.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * kPi * f / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    if (type == kEqPeaking) {
        const double alpha = sw / (2.0 * q);
        b0 = 1.0 + alpha * A;
        b1 = -2.0 * cw;
        b2 = 1.0 - alpha * A;
        a0 = 1.0 + alpha / A;
        a1 = -2.0 * cw;
        a2 = 1.0 - alpha / A;
    } else {
        // Shelves take their steepness from slope and ignore q. A slope above 1 can turn the term
        // negative, which max stops before the root: slope 2 with A = 4 gives 4.25 * -0.5 + 2 =
        // -0.125, used as 0.
        const double beta =
            2.0 * std::sqrt(A) * (sw / 2.0) * std::sqrt(std::max(0.0, (A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0));
        if (type == kEqLowShelf) {
            b0 = A * ((A + 1.0) - (A - 1.0) * cw + beta);
            b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cw);
            b2 = A * ((A + 1.0) - (A - 1.0) * cw - beta);
            a0 = (A + 1.0) + (A - 1.0) * cw + beta;
            a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cw);
            a2 = (A + 1.0) + (A - 1.0) * cw - beta;
        } else {
            b0 = A * ((A + 1.0) + (A - 1.0) * cw + beta);
            b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cw);
            b2 = A * ((A + 1.0) + (A - 1.0) * cw - beta);
            a0 = (A + 1.0) - (A - 1.0) * cw + beta;
            a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cw);
            a2 = (A + 1.0) - (A - 1.0) * cw - beta;
        }
    }
    if (a0 == 0.0)
        a0 = 1.0;
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = a1 / a0;
    s.a2 = a2 / a0;
}

}  // namespace

EqChain::EqChain()
{
    reset();
}

void EqChain::reset()
{
    for (auto& band : states_) {
        for (auto& st : band) {
            st = BandState{};
        }
    }
    // With no channels and no enabled band, processBlock returns at once, so a reset also ends
    // filtering until the next configure.
    channels_ = 0;
    anyEnabled_ = false;
}

void EqChain::configure(float sampleRate, uint32_t channels, const EqBandParams* bands)
{
    // The negated comparison also turns away a NaN sample rate. A refused format leaves the chain
    // passing audio, not running on its old settings.
    if (channels < 1 || channels > static_cast<uint32_t>(kMaxChannels) || !(sampleRate > 0.0f)) {
        reset();
        return;
    }
    sampleRate_ = sampleRate;
    channels_ = channels;
    anyEnabled_ = false;
    for (int b = 0; b < kBands; ++b) {
        for (uint32_t c = 0; c < channels; ++c) {
            BandState& st = states_[b][c];
            st.params = bands ? bands[b] : EqBandParams{};
            designBand(st, sampleRate);
            // Tested after designBand, which switches off a band of unknown type.
            if (st.params.enable != 0)
                anyEnabled_ = true;
        }
        // Channels no longer in use are wiped, so one that comes back later starts with empty
        // filter memory.
        for (int c = static_cast<int>(channels); c < kMaxChannels; ++c)
            states_[b][c] = BandState{};
    }
}

void EqChain::designBand(BandState& st, float sampleRate)
{
    // Resets the coefficients but not x1, y1, z1 and z2, so a band redesigned while audio runs
    // continues from its present memory.
    st.firstOrderActive = false;
    st.firstOrderHighPass = false;
    st.g = 1.0;
    st.a = 0.0;
    st.sections = 0;
    setIdentity(st.biquad[0]);
    setIdentity(st.biquad[1]);

    const EqBandParams& p = st.params;
    if (p.enable == 0)
        return;
    if (p.type > kEqLowPass) {
        // Changes only this channel's copy of the parameters; processBlock then leaves the band
        // out.
        st.params.enable = 0;
        return;
    }

    const int order = p.order < 1 ? 1 : std::min(p.order, 4);
    const double q = p.q > 0.0f ? p.q : kDefaultQ;
    const double slope = p.s > 0.0f ? p.s : 1.0;
    const double fs = sampleRate > 0.0f ? sampleRate : 48000.0;
    // Kept from 10 Hz up to 95 % of half the sample rate, which is 22800 Hz at 48 kHz, so the
    // designs stay clear of 0 Hz and the upper limit.
    const double f = p.freq < 10.0f ? 10.0 : std::min(static_cast<double>(p.freq), 0.5 * 0.95 * fs);

    if (p.type == kEqHighPass || p.type == kEqLowPass) {
        const bool highPass = p.type == kEqHighPass;
        // Order 1 is the first-order section alone and order 3 adds one biquad with the band's q.
        // Order 4 uses two biquads with fixed qualities and ignores q.
        if (order % 2 == 1) {
            st.firstOrderActive = true;
            st.a = std::exp(-2.0 * kPi * f / fs);
            st.firstOrderHighPass = highPass;
            // Scales the passband to a gain of 1, at 0 Hz for the low pass and at half the sample
            // rate for the high pass. At 1 kHz and 48 kHz, a is 0.877 and g 0.123 or 0.939.
            st.g = highPass ? (1.0 + st.a) / 2.0 : 1.0 - st.a;
        }
        if (order == 2 || order == 3) {
            st.sections = 1;
            designPass(st.biquad[0], highPass, f, fs, q);
        } else if (order == 4) {
            st.sections = 2;
            designPass(st.biquad[0], highPass, f, fs, kButterworth4Q[0]);
            designPass(st.biquad[1], highPass, f, fs, kButterworth4Q[1]);
        }
        return;
    }

    st.sections = order == 4 ? 2 : 1;
    // Two sections in series add their dB, so each takes half: +12 dB at order 4 becomes two
    // sections of +6 dB.
    const double sectionGainDb = static_cast<double>(p.gainDb) / st.sections;
    for (int i = 0; i < st.sections; ++i)
        designGainSection(st.biquad[i], p.type, f, fs, q, slope, sectionGainDb);
}

void EqChain::process(float* interleaved, uint32_t frames, uint32_t channels)
{
    processBlock(interleaved, frames, channels);
}

KAVO_DSP_HOT void EqChain::processBlock(float* interleaved, uint32_t frames, uint32_t channels)
{
    // The channel count must match the configured one, as it is also the stride through the
    // buffer; otherwise the block is left as it is.
    if (!anyEnabled_ || !interleaved || channels_ == 0 || channels != channels_ || frames == 0)
        return;

    // Bands run in series per channel; the enabled ones are gathered once per block.
    for (uint32_t c = 0; c < channels; ++c) {
        BandState* active[kBands];
        int count = 0;
        for (int b = 0; b < kBands; ++b) {
            if (states_[b][c].params.enable != 0)
                active[count++] = &states_[b][c];
        }
        if (count == 0)
            continue;
        float* sample = interleaved + c;
        for (uint32_t i = 0; i < frames; ++i, sample += channels) {
            // The sample stays in double precision through all bands and is narrowed to float
            // once, at the end.
            double x = *sample;
            for (int k = 0; k < count; ++k) {
                BandState& st = *active[k];
                if (st.firstOrderActive) {
                    double y;
                    if (st.firstOrderHighPass)
                        y = st.g * (x - st.x1) + st.a * st.y1;
                    else
                        y = st.a * st.y1 + st.g * x;
                    // Stored for the low pass too, which does not read it, so the previous input
                    // is at hand if the band becomes a high pass.
                    st.x1 = x;
                    st.y1 = y;
                    x = y;
                }
                for (int s = 0; s < st.sections; ++s) {
                    Biquad& bq = st.biquad[s];
                    const double y = bq.b0 * x + bq.z1;
                    // z1 needs the z2 of the previous sample, so it must be updated before z2.
                    bq.z1 = bq.b1 * x - bq.a1 * y + bq.z2;
                    bq.z2 = bq.b2 * x - bq.a2 * y;
                    x = y;
                }
            }
            *sample = static_cast<float>(x);
        }
    }
}

}  // namespace kavo::dsp
