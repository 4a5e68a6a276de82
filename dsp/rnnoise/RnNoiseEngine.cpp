#include "dsp/rnnoise/RnNoiseEngine.h"

#include "dsp/core/CpuDispatch.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace kavo::dsp {

namespace {

constexpr float kToPcm16 = 32768.0f;
// The suppressor's recurrent state never recovers from a NaN and cannot be rebuilt without
// allocating, so what it is fed is kept finite: a non-finite sample is silence, and a level
// far beyond full scale (where its energies would overflow) is held at 64 times full scale.
constexpr float kPcmBound = 64.0f * kToPcm16;

float toPcm16(float v)
{
    return std::isfinite(v) ? std::clamp(v * kToPcm16, -kPcmBound, kPcmBound) : 0.0f;
}
constexpr float kFromPcm16 = 1.0f / 32768.0f;

float fromPcm16(float v)
{
    return std::clamp(v * kFromPcm16, -1.0f, 1.0f);
}

void takeOutput(SampleFifo& queue, float* dst, uint32_t frames)
{
    const uint32_t available = std::min(frames, queue.size());
    queue.pop(dst, available);
    std::fill(dst + available, dst + frames, 0.0f);
}

}  // namespace

RnNoiseEngine::RnNoiseEngine(const RnNoiseApi& api) : api_(api)
{
    inLeft_.allocate(kQueueFloats);
    inRight_.allocate(kQueueFloats);
    outLeft_.allocate(kQueueFloats);
    outRight_.allocate(kQueueFloats);
}

RnNoiseEngine::~RnNoiseEngine()
{
    destroyStates();
}

bool RnNoiseEngine::Configure(int sampleRate, int channels)
{
    if (sampleRate != 48000) {
        configured_ = false;
        return false;
    }
    reset();
    channels_ = channels < 2 ? 1 : 2;
    for (int c = 0; c < channels_; ++c) {
        states_[c] = api_.create(nullptr);  // the built-in model
        if (!states_[c]) {
            reset();
            return false;
        }
    }
    clearQueues();
    configured_ = true;
    primed_ = false;
    cushioned_ = false;
    vadProbability_.set(0.0f);
    vadSmooth_.set(0.0f);
    return true;
}

void RnNoiseEngine::reserve(uint32_t frames)
{
    const uint32_t wanted = std::max(kFrameSize, frames);
    if (wanted > scratchCapacity_) {
        scratchLeft_.reset(new (std::nothrow) float[wanted]);
        scratchRight_.reset(new (std::nothrow) float[wanted]);
        scratchCapacity_ = scratchLeft_ && scratchRight_ ? wanted : 0;
    }
    // A block may leave up to a frame behind in the input queue, and the cushioned output
    // queue holds up to two frames besides the block's own samples.
    const uint32_t queue = std::max(kQueueFloats, frames + 4 * kFrameSize);
    if (queue > inLeft_.capacity()) {
        inLeft_.allocate(queue);
        inRight_.allocate(queue);
        outLeft_.allocate(queue);
        outRight_.allocate(queue);
    }
}

void RnNoiseEngine::reset()
{
    destroyStates();
    configured_ = false;
    primed_ = false;
    cushioned_ = false;
    vadProbability_.set(0.0f);
    vadSmooth_.set(0.0f);
    clearQueues();
}

void RnNoiseEngine::restart()
{
    if (!configured_)
        return;
    if (api_.init) {
        for (DenoiseState* st : states_)
            if (st)
                api_.init(st, nullptr);  // the built-in model
        primed_ = false;
    }
    clearQueues();
    if (cushioned_) {
        outLeft_.pushZeros(kFrameSize);
        if (channels_ == 2)
            outRight_.pushZeros(kFrameSize);
    }
    vadProbability_.set(0.0f);
    vadSmooth_.set(0.0f);
}

void RnNoiseEngine::enterCushionedMode()
{
    if (cushioned_)
        return;
    cushioned_ = true;
    outLeft_.pushZeros(kFrameSize);
    if (channels_ == 2)
        outRight_.pushZeros(kFrameSize);
}

void RnNoiseEngine::process(const float* src, float* dst, uint32_t frames, uint32_t channels)
{
    const bool stereo = channels_ == 2;
    // A block with fewer channels than configured has no right channel to read: leave it.
    if (!configured_ || !enabled_ || scratchCapacity_ < frames || channels == 0 ||
        (stereo && channels < 2)) {
        if (dst != src)
            std::copy_n(src, static_cast<std::size_t>(frames) * channels, dst);
        return;
    }

    if (!cushioned_ && frames % kFrameSize == 0 && inLeft_.size() == 0 && outLeft_.size() == 0) {
        processWholeFrames(src, dst, frames, channels);
        return;
    }

    for (uint32_t i = 0; i < frames; ++i)
        scratchLeft_[i] = toPcm16(src[static_cast<std::size_t>(i) * channels]);
    inLeft_.push(scratchLeft_.get(), frames);
    if (stereo) {
        for (uint32_t i = 0; i < frames; ++i)
            scratchRight_[i] = toPcm16(src[static_cast<std::size_t>(i) * channels + 1]);
        inRight_.push(scratchRight_.get(), frames);
    }

    runFrames();

    // The scratch vectors now take the output; an empty queue yields zeros.
    takeOutput(outLeft_, scratchLeft_.get(), frames);
    if (stereo)
        takeOutput(outRight_, scratchRight_.get(), frames);
    for (uint32_t i = 0; i < frames; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * channels;
        dst[at] = fromPcm16(scratchLeft_[i]);
        if (channels > 1)
            dst[at + 1] = stereo ? fromPcm16(scratchRight_[i]) : src[at + 1];
        for (uint32_t c = 2; c < channels; ++c)
            dst[at + c] = src[at + c];
    }
}

KAVO_DSP_HOT void RnNoiseEngine::processWholeFrames(const float* src, float* dst, uint32_t frames, uint32_t channels)
{
    // What the queues would do with nothing queued, frame by frame without them: the frame
    // in, RNNoise, the frame out (silence for the priming frame), the same values.
    const bool stereo = channels_ == 2;
    float in[kFrameSize];
    float out[kFrameSize];
    for (uint32_t first = 0; first < frames; first += kFrameSize) {
        const float* from = src + static_cast<std::size_t>(first) * channels;
        float* to = dst + static_cast<std::size_t>(first) * channels;
        if (!stereo && channels == 1) {
            // Mono: both conversions over contiguous samples, which vectorise.
            for (uint32_t i = 0; i < kFrameSize; ++i)
                in[i] = toPcm16(from[i]);
            const float p = api_.processFrame(states_[0], out, in);
            if (primed_) {
                for (uint32_t i = 0; i < kFrameSize; ++i)
                    to[i] = fromPcm16(out[i]);
            } else {
                std::fill_n(to, kFrameSize, 0.0f);
            }
            publishVoice(p);
            primed_ = true;
            continue;
        }
        float v = 0.0f;
        for (uint32_t c = 0; c < (stereo ? 2u : 1u); ++c) {
            for (uint32_t i = 0; i < kFrameSize; ++i)
                in[i] = toPcm16(from[static_cast<std::size_t>(i) * channels + c]);
            const float p = api_.processFrame(states_[c], out, in);
            v = c == 0 ? p : std::max(v, p);
            for (uint32_t i = 0; i < kFrameSize; ++i)
                to[static_cast<std::size_t>(i) * channels + c] = primed_ ? fromPcm16(out[i]) : 0.0f;
        }
        for (uint32_t i = 0; i < kFrameSize; ++i)
            for (uint32_t c = stereo ? 2 : 1; c < channels; ++c)
                to[static_cast<std::size_t>(i) * channels + c] = from[static_cast<std::size_t>(i) * channels + c];
        publishVoice(v);
        primed_ = true;
    }
}

void RnNoiseEngine::publishVoice(float v)
{
    if (std::isfinite(v)) {
        const float p = std::clamp(v, 0.0f, 1.0f);
        vadProbability_.set(p);
        vadSmooth_.set(0.8f * vadSmooth_.get() + 0.2f * p);
    }
}

void RnNoiseEngine::runFrames()
{
    const bool stereo = channels_ == 2;
    float in[kFrameSize];
    float out[kFrameSize];
    while (inLeft_.size() >= kFrameSize) {
        if (outLeft_.freeSpace() < kFrameSize || !inLeft_.pop(in, kFrameSize))
            break;
        float v = api_.processFrame(states_[0], out, in);
        // The priming frame's output is dropped and silence takes its place, so the output
        // keeps its length and its alignment (a block of several frames would otherwise come
        // out a frame early, with its last frame silent).
        if (primed_)
            outLeft_.push(out, kFrameSize);
        else
            outLeft_.pushZeros(kFrameSize);
        if (stereo) {
            if (!inRight_.pop(in, kFrameSize))
                std::fill_n(in, kFrameSize, 0.0f);
            v = std::max(v, api_.processFrame(states_[1], out, in));
            if (primed_)
                outRight_.push(out, kFrameSize);
            else
                outRight_.pushZeros(kFrameSize);
        }
        publishVoice(v);
        primed_ = true;
    }
}

void RnNoiseEngine::destroyStates()
{
    for (auto*& st : states_) {
        if (st)
            api_.destroy(st);
        st = nullptr;
    }
}

void RnNoiseEngine::clearQueues()
{
    inLeft_.clear();
    inRight_.clear();
    outLeft_.clear();
    outRight_.clear();
}

}  // namespace kavo::dsp
