#include "dsp/effects/EqChain.h"

#include "dsp/core/CpuDispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace kavo::dsp {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDefaultQ = 0.707;
// Order-4 high and low pass: the two section qualities of a 4th-order Butterworth.
constexpr double kButterworth4Q[2] = {0.5411961, 1.3065629};

void setIdentity(EqChain::Biquad& s)
{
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

// The enabled stages of one channel (first-order stages and biquad sections, in order) as
// the lanes of a pipeline: at step t lane s filters sample t - s, taking as its input what
// lane s - 1 gave one step earlier. The lanes of a step do not wait on one another, so four
// share each vector operation, and the block costs about one stage's latency per sample
// instead of the sum of all stages'. Every lane computes what its stage computes alone,
// with the same operations in the same order:
// - a section: y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y;
// - a first-order stage as a section with b0 = g, a1 = -a and the rest 0, whose z1 is
//   then a y1; the high pass takes b0 (x - x1) in place of b0 x.
class StagePipeline {
public:
    static constexpr int kMaxStages = 2 * EqChain::kBands;  // odd orders: one stage and one section
    static constexpr int kMaxGroups = (kMaxStages + 3) / 4;

    void addSection(EqChain::Biquad& bq)
    {
        const int i = add(bq.b0, bq.b1, bq.b2, bq.a1, bq.a2);
        z1_[i] = bq.z1;
        z2_[i] = bq.z2;
        section_[i] = &bq;
    }

    void addFirstOrder(EqChain::BandState& st)
    {
        const int i = add(st.g, 0.0, 0.0, -st.a, 0.0);
        z1_[i] = st.a * st.y1;
        xin_[i] = st.x1;
        yout_[i] = st.y1;
        if (st.firstOrderHighPass) {
            diff_[i] = 1.0;
            anyDiff_ = true;
        }
        firstOrder_[i] = &st;
    }

    int groups() const { return (count_ + 3) / 4; }

    template <int Groups>
    [[gnu::always_inline]] inline void run(float* samples, uint32_t frames, uint32_t stride)
    {
        if (anyDiff_)
            runLanes<Groups, true>(samples, frames, stride);
        else
            runLanes<Groups, false>(samples, frames, stride);
    }

    // Back into the band states: section memories, and a first-order stage's last input and output.
    void store() const
    {
        for (int i = 0; i < count_; ++i) {
            if (section_[i]) {
                section_[i]->z1 = z1_[i];
                section_[i]->z2 = z2_[i];
            } else {
                firstOrder_[i]->x1 = xin_[i];
                firstOrder_[i]->y1 = yout_[i];
            }
        }
    }

private:
    using D4 = double __attribute__((vector_size(32)));
    using L4 = int64_t __attribute__((vector_size(32)));
    static constexpr int kLanes = 4 * kMaxGroups;

    int add(double b0, double b1, double b2, double a1, double a2)
    {
        const int i = count_++;
        b0_[i] = b0;
        b1_[i] = b1;
        b2_[i] = b2;
        a1_[i] = a1;
        a2_[i] = a2;
        return i;
    }

    // Lane arrays to vectors and back (by reference: no vector crosses a call).
    template <int Groups>
    static void toVectors(D4 (&v)[Groups], const double* lanes)
    {
        __builtin_memcpy(v, lanes, sizeof v);
    }
    template <int Groups>
    static void toLanes(double* lanes, const D4 (&v)[Groups])
    {
        __builtin_memcpy(lanes, v, sizeof v);
    }

    template <int Groups, bool Diff>
    [[gnu::always_inline]] inline void runLanes(float* samples, uint32_t frames, uint32_t stride)
    {
        D4 b0[Groups], b1[Groups], b2[Groups], a1[Groups], a2[Groups], diff[Groups];
        D4 z1[Groups], z2[Groups], xin[Groups], yout[Groups];
        toVectors(b0, b0_);
        toVectors(b1, b1_);
        toVectors(b2, b2_);
        toVectors(a1, a1_);
        toVectors(a2, a2_);
        toVectors(diff, diff_);
        toVectors(z1, z1_);
        toVectors(z2, z2_);
        toVectors(xin, xin_);
        toVectors(yout, yout_);
        L4 lane[Groups];
        for (int g = 0; g < Groups; ++g)
            lane[g] = L4{4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3};
        const int64_t n = frames;
        const int64_t last = count_ - 1;  // the lane whose output leaves the pipeline
        const int lastLane = static_cast<int>(last % 4);  // in the last vector

        // One step; while the pipeline fills and drains, lanes without a sample of this block
        // keep their state.
        const auto step = [&](int64_t t, auto masked) {
            const double sample = (!masked || t < n) ? static_cast<double>(samples[t * stride]) : 0.0;
            D4 in[Groups];
            in[0] = __builtin_shuffle(yout[0], D4{sample, sample, sample, sample}, L4{4, 0, 1, 2});
            for (int g = 1; g < Groups; ++g)
                in[g] = __builtin_shuffle(yout[g], yout[g - 1], L4{7, 0, 1, 2});
            for (int g = 0; g < Groups; ++g) {
                const D4 x = in[g];
                const D4 y = Diff ? b0[g] * (x - diff[g] * xin[g]) + z1[g] : b0[g] * x + z1[g];
                // The barrier leaves b1 x a product of its own, so a build that fuses
                // multiply-adds fuses a1 y, and the path from one sample's y to the next
                // holds one multiply fewer (the values are those of b1 x - a1 y + z2).
                const D4 b1x = __builtin_assoc_barrier(b1[g] * x);
                const D4 z1n = b1x - a1[g] * y + z2[g];
                const D4 z2n = b2[g] * x - a2[g] * y;
                if constexpr (decltype(masked)::value) {
                    const L4 on = (lane[g] <= t) & (lane[g] > t - n);
                    z1[g] = on ? z1n : z1[g];
                    z2[g] = on ? z2n : z2[g];
                    xin[g] = on ? x : xin[g];
                    yout[g] = on ? y : yout[g];
                } else {
                    z1[g] = z1n;
                    z2[g] = z2n;
                    xin[g] = x;
                    yout[g] = y;
                }
            }
            if (t >= last)
                samples[(t - last) * stride] = static_cast<float>(yout[Groups - 1][lastLane]);
        };
        const std::true_type masked;
        const std::false_type full;
        const int64_t steps = n + last;
        int64_t t = 0;
        for (; t < std::min(last, steps); ++t)
            step(t, masked);
        for (; t < n; ++t)
            step(t, full);
        for (; t < steps; ++t)
            step(t, masked);

        toLanes(z1_, z1);
        toLanes(z2_, z2);
        toLanes(xin_, xin);
        toLanes(yout_, yout);
    }

    // Lanes past the last stage compute zeros and are never stored.
    double b0_[kLanes] = {}, b1_[kLanes] = {}, b2_[kLanes] = {}, a1_[kLanes] = {}, a2_[kLanes] = {}, diff_[kLanes] = {};
    double z1_[kLanes] = {}, z2_[kLanes] = {}, xin_[kLanes] = {}, yout_[kLanes] = {};
    EqChain::Biquad* section_[kLanes] = {};
    EqChain::BandState* firstOrder_[kLanes] = {};
    int count_ = 0;
    bool anyDiff_ = false;
};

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
    channels_ = 0;
    anyEnabled_ = false;
}

void EqChain::configure(float sampleRate, uint32_t channels, const EqBandParams* bands)
{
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
            if (st.params.enable != 0)
                anyEnabled_ = true;
        }
        for (int c = static_cast<int>(channels); c < kMaxChannels; ++c)
            states_[b][c] = BandState{};
    }
}

void EqChain::designBand(BandState& st, float sampleRate)
{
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
        st.params.enable = 0;
        return;
    }

    const int order = p.order < 1 ? 1 : std::min(p.order, 4);
    const double q = p.q > 0.0f ? p.q : kDefaultQ;
    const double slope = p.s > 0.0f ? p.s : 1.0;
    const double fs = sampleRate > 0.0f ? sampleRate : 48000.0;
    const double f = p.freq < 10.0f ? 10.0 : std::min(static_cast<double>(p.freq), 0.5 * 0.95 * fs);

    if (p.type == kEqHighPass || p.type == kEqLowPass) {
        const bool highPass = p.type == kEqHighPass;
        if (order % 2 == 1) {
            st.firstOrderActive = true;
            st.a = std::exp(-2.0 * kPi * f / fs);
            st.firstOrderHighPass = highPass;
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
    if (!anyEnabled_ || !interleaved || channels_ == 0 || channels != channels_ || frames == 0)
        return;

    for (uint32_t c = 0; c < channels; ++c) {
        // The enabled bands' stages in order, one pipeline lane each.
        StagePipeline pipe;
        for (int b = 0; b < kBands; ++b) {
            BandState& st = states_[b][c];
            if (st.params.enable == 0)
                continue;
            if (st.firstOrderActive)
                pipe.addFirstOrder(st);
            for (int s = 0; s < st.sections; ++s)
                pipe.addSection(st.biquad[s]);
        }
        switch (pipe.groups()) {
        case 0: break;
        case 1: pipe.run<1>(interleaved + c, frames, channels); break;
        case 2: pipe.run<2>(interleaved + c, frames, channels); break;
        case 3: pipe.run<3>(interleaved + c, frames, channels); break;
        default: pipe.run<4>(interleaved + c, frames, channels); break;
        }
        pipe.store();
    }
}

}  // namespace kavo::dsp
