#include "dsp/core/PolyphaseResampler.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/FastMath.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kavo::dsp {

namespace {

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
    if (maxInFrames == 0)
        return false;
    std::shared_ptr<const PolyphaseDesign> design = PolyphaseDesign::shared(inRate, outRate);
    if (!design)
        return false;
    const uint32_t taps = design->taps();
    const uint32_t stride = taps - 1 + maxInFrames + kLanes;
    history_.reset(new (std::nothrow) float[static_cast<std::size_t>(stride) * 2]());
    if (!history_) {
        release();
        return false;
    }

    design_ = std::move(design);
    coefficients_ = design_->coefficients();
    phases_ = design_->phases();
    step_ = design_->step();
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
    design_.reset();
    coefficients_ = nullptr;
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
                    ? convertBlock<1>(coefficients_, phases_, step_, taps_, left, historyStride_, available,
                                      position_, out)
                    : convertBlock<2>(coefficients_, phases_, step_, taps_, left, historyStride_, available,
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
