#include "dsp/core/PolyphaseResampler.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

namespace kavo::dsp {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Passband edge and stopband start as shares of the lower rate's Nyquist frequency, and the
// stopband attenuation the taps are counted for (a little above the 120 dB promised).
constexpr double kPassband = 0.9;
constexpr double kAttenuationDb = 125.0;
constexpr uint32_t kLanes = 8;

using fast::V8;

// The K-tap dot products of one phase with one or two channels' histories; four partial
// sums per channel keep the multiply-adds from waiting on each other.
template <int Channels>
KAVO_V4_INLINE void dotProducts(const float* coef, const float* x0, const float* x1, uint32_t taps, float* out)
{
    V8 a0{}, a1{}, a2{}, a3{}, b0{}, b1{}, b2{}, b3{};
    uint32_t k = 0;
    for (; k + 4 * kLanes <= taps; k += 4 * kLanes) {
        const V8 c0 = fast::load8(coef + k), c1 = fast::load8(coef + k + 8), c2 = fast::load8(coef + k + 16),
                 c3 = fast::load8(coef + k + 24);
        a0 += c0 * fast::load8(x0 + k);
        a1 += c1 * fast::load8(x0 + k + 8);
        a2 += c2 * fast::load8(x0 + k + 16);
        a3 += c3 * fast::load8(x0 + k + 24);
        if constexpr (Channels == 2) {
            b0 += c0 * fast::load8(x1 + k);
            b1 += c1 * fast::load8(x1 + k + 8);
            b2 += c2 * fast::load8(x1 + k + 16);
            b3 += c3 * fast::load8(x1 + k + 24);
        }
    }
    for (; k < taps; k += kLanes) {
        const V8 c = fast::load8(coef + k);
        a0 += c * fast::load8(x0 + k);
        if constexpr (Channels == 2)
            b0 += c * fast::load8(x1 + k);
    }
    out[0] = fast::sum((a0 + a1) + (a2 + a3));
    if constexpr (Channels == 2)
        out[1] = fast::sum((b0 + b1) + (b2 + b3));
}

template <int Channels>
KAVO_DSP_HOT uint32_t convertBlock(const float* coefficients, uint32_t phases, uint32_t step, uint32_t taps,
                                   const float* history, uint32_t stride, uint32_t available, uint64_t& position,
                                   float* out)
{
    uint32_t n = 0;
    for (; position / phases < available; position += step, ++n) {
        const auto base = static_cast<uint32_t>(position / phases);
        const float* coef = coefficients + static_cast<std::size_t>(position % phases) * taps;
        const float* x = history + (base + 1 - taps);
        dotProducts<Channels>(coef, x, x + stride, taps, out + static_cast<std::size_t>(n) * Channels);
    }
    return n;
}

}  // namespace

bool PolyphaseResampler::setUp(int inRate, int outRate, int channels, uint32_t maxInFrames)
{
    release();
    if (inRate <= 0 || outRate <= 0 || maxInFrames == 0)
        return false;
    const int g = std::gcd(inRate, outRate);
    const auto up = static_cast<uint32_t>(outRate / g);
    const auto down = static_cast<uint32_t>(inRate / g);
    if (up > kMaxPhases)
        return false;

    // Kaiser's estimate of the length for the attenuation across the transition band, in
    // input frames: the taps each phase needs.
    const double nyquist = 0.5 * std::min(inRate, outRate);
    const double transition = (1.0 - kPassband) * nyquist;
    const double cutoff = 0.5 * (1.0 + kPassband) * nyquist;
    const double length = (kAttenuationDb - 7.95) * inRate / (14.36 * transition);
    uint32_t taps = static_cast<uint32_t>(std::ceil(length));
    taps = (taps + kLanes - 1) / kLanes * kLanes;
    // One output step must stay within the history that is kept between blocks.
    if (down / up + 2 >= taps)
        return false;

    const std::size_t total = static_cast<std::size_t>(up) * taps;
    const uint32_t stride = taps - 1 + maxInFrames + kLanes;
    coefficients_.reset(new (std::nothrow) float[total]);
    history_.reset(new (std::nothrow) float[static_cast<std::size_t>(stride) * 2]());
    if (!coefficients_ || !history_) {
        release();
        return false;
    }

    // The prototype at `up` times the input rate, centred on tap total / 2, so the delay is
    // exactly taps / 2 input frames; each phase is scaled to unit gain at DC.
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const double centre = 0.5 * static_cast<double>(total);
    const double band = 2.0 * cutoff / inRate;
    const double i0Beta = std::cyl_bessel_i(0.0, beta);
    for (uint32_t p = 0; p < up; ++p) {
        float* row = coefficients_.get() + static_cast<std::size_t>(p) * taps;
        double sum = 0.0;
        for (uint32_t j = 0; j < taps; ++j) {
            const double i = p + static_cast<double>(taps - 1 - j) * up;
            const double t = (i - centre) / up;  // in input frames
            const double x = kPi * band * t;
            const double sinc = t == 0.0 ? 1.0 : std::sin(x) / x;
            const double r = (i - centre) / centre;
            const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
            const double h = band * sinc * window;
            row[j] = static_cast<float>(h);
            sum += h;
        }
        for (uint32_t j = 0; j < taps; ++j)
            row[j] = static_cast<float>(row[j] / sum);
    }

    phases_ = up;
    step_ = down;
    taps_ = taps;
    channels_ = channels < 2 ? 1 : 2;
    maxInFrames_ = maxInFrames;
    historyStride_ = stride;
    delayFrames_ = 0.5 * taps;
    reset();
    return true;
}

void PolyphaseResampler::release()
{
    coefficients_.reset();
    history_.reset();
    phases_ = step_ = taps_ = 0;
    channels_ = 0;
    maxInFrames_ = historyStride_ = held_ = 0;
    delayFrames_ = 0.0;
    position_ = 0;
}

void PolyphaseResampler::reset()
{
    if (!ready())
        return;
    std::fill_n(history_.get(), static_cast<std::size_t>(historyStride_) * 2, 0.0f);
    held_ = taps_ - 1;
    position_ = static_cast<uint64_t>(held_) * phases_;
}

uint32_t PolyphaseResampler::maxOutFrames(uint32_t inFrames) const
{
    return ready() ? static_cast<uint32_t>(static_cast<uint64_t>(inFrames) * phases_ / step_) + 2 : 0;
}

bool PolyphaseResampler::process(const float* in, uint32_t inFrames, float* out, uint32_t outRoom,
                                 uint32_t& generated)
{
    generated = 0;
    if (!ready() || !in || !out || inFrames > maxInFrames_ || outRoom < maxOutFrames(inFrames))
        return false;
    float* left = history_.get();
    float* right = left + historyStride_;
    if (channels_ == 1) {
        std::memcpy(left + held_, in, sizeof(float) * inFrames);
    } else {
        for (uint32_t i = 0; i < inFrames; ++i) {
            left[held_ + i] = in[2 * i];
            right[held_ + i] = in[2 * i + 1];
        }
    }
    const uint32_t available = held_ + inFrames;
    generated = channels_ == 1
                    ? convertBlock<1>(coefficients_.get(), phases_, step_, taps_, left, historyStride_, available,
                                      position_, out)
                    : convertBlock<2>(coefficients_.get(), phases_, step_, taps_, left, historyStride_, available,
                                      position_, out);

    // Keep what the next output reaches back to: taps - 1 frames before its base.
    const auto shift = static_cast<uint32_t>(position_ / phases_) - (taps_ - 1);
    held_ = available - shift;
    position_ -= static_cast<uint64_t>(shift) * phases_;
    std::memmove(left, left + shift, sizeof(float) * held_);
    if (channels_ == 2)
        std::memmove(right, right + shift, sizeof(float) * held_);
    return true;
}

}  // namespace kavo::dsp
