/*
 * Denoises interleaved device-rate blocks in place and hands back as many frames as came in. Init
 * has to succeed before blocks are taken: it configures the engine, allocates the work buffers,
 * chooses the converters and measures their hold-back, which sets the silence put ahead in
 * deviceQueue_. A block then travels through convert into at48_, through the engine into
 * processed48_, through convert again into atDevice_, and by way of deviceQueue_ back to the
 * caller. At 48 kHz the engine works directly on the caller's buffer instead. Release brings
 * everything back to the unset state, and Init begins with it.
 */
#include "dsp/rnnoise/RnNoiseSrcBridge.h"

#include "dsp/core/DspLog.h"
#include "dsp/rnnoise/RnNoiseEngine.h"

#include <algorithm>
#include <new>

namespace kavo::dsp {

namespace {

constexpr const char* kTag = "RNBridge";
constexpr int kEngineRate = 48000;
// Spare frames beyond the computed output of a conversion, because a converter may deliver a few
// more in one block than the ratio suggests.
constexpr uint32_t kSlack = 256;
// Frames the converters' output count may wander around its hold-back from block to block.
constexpr uint32_t kHoldBackMargin = 2;

// Zeroed storage, or null instead of an exception when memory runs out; Init tests for that.
float* allocateFloats(std::size_t n)
{
    return new (std::nothrow) float[n]();
}

}  // namespace

RnNoiseSrcBridge::RnNoiseSrcBridge(const SampleRateApi& src) : src_(src) {}

RnNoiseSrcBridge::~RnNoiseSrcBridge()
{
    Release();
}

void RnNoiseSrcBridge::Release()
{
    if (down_)
        src_.destroy(down_);
    if (up_)
        src_.destroy(up_);
    // Nulled so that a later Release, such as the destructor's, does not destroy the same
    // converters again. The engine is merely forgotten further down, since the bridge does not own
    // it.
    down_ = up_ = nullptr;
    polyDown_.release();
    polyUp_.release();
    converterType_ = -1;
    at48_.reset();
    processed48_.reset();
    atDevice_.reset();
    capacity48_ = capacityDevice_ = 0;
    deviceQueue_.release();
    cushionFrames_ = 0;
    engine_ = nullptr;
    fsIn_ = 0;
    channels_ = 0;
    ready_ = false;
    maxFramesIn_ = 0;
    latencyFrames_.set(0);
}

bool RnNoiseSrcBridge::Init(int fsIn, int channels, uint32_t maxFramesIn, RnNoiseEngine* rn)
{
    Release();
    if (!rn || fsIn <= 0) {
        dspLog(0, kTag, "Init fail: bad args rn=%p fsIn=%d\n", static_cast<void*>(rn), fsIn);
        return false;
    }
    // Zero or negative counts become mono, anything above two becomes stereo.
    const int ch = channels < 2 ? 1 : 2;
    if (!rn->Configure(kEngineRate, ch)) {
        dspLog(0, kTag, "Init fail: rn->Configure(48k,ch=%d) failed\n", ch);
        return false;
    }
    rn->setEnabled(true);
    engine_ = rn;
    fsIn_ = fsIn;
    channels_ = ch;
    ready_ = true;
    maxFramesIn_ = maxFramesIn == 0 ? kDefaultMaxFrames : maxFramesIn;

    // The largest 48 kHz block, rounded, plus slack: 2048 frames at 44100 Hz give 2229 + 256 =
    // 2485 frames, so 4970 floats in stereo.
    const uint32_t frames48 =
        static_cast<uint32_t>(static_cast<double>(kEngineRate) / fsIn * maxFramesIn_ + 0.5) + kSlack;
    capacity48_ = frames48 * ch;
    capacityDevice_ = (maxFramesIn_ + kSlack) * ch;
    at48_.reset(allocateFloats(capacity48_));
    processed48_.reset(allocateFloats(capacity48_));
    atDevice_.reset(allocateFloats(capacityDevice_));
    if (!at48_ || !processed48_ || !atDevice_) {
        Release();
        return false;
    }
    rn->reserve(frames48);

    // No converter is made here, so converterType() stays -1, and the published latency stays 0
    // until processBlock switches the engine to its cushioned mode.
    if (fsIn == kEngineRate) {
        dspLog(2, kTag, "Init OK: fsIn=%d ch=%d maxFramesIn=%u\n", fsIn, ch, maxFramesIn_);
        return true;
    }

    // The way back must accept as many frames as the way down can deliver, hence frames48. If
    // either stage refuses, both are released, because convert() looks at one direction's stage
    // alone and would otherwise mix the two kinds of converter.
    if (polyDown_.setUp(fsIn, kEngineRate, ch, maxFramesIn_) && polyUp_.setUp(kEngineRate, fsIn, ch, frames48)) {
        converterType_ = kPolyphaseConverter;
    } else {
        polyDown_.release();
        polyUp_.release();
        if (!createSampleRateConverters()) {
            ready_ = false;
            return false;
        }
    }

    // Converted blocks never line up with RNNoise frames, so the engine runs cushioned, and
    // the device-rate queue starts with as much silence as the converters hold back.
    rn->enterCushionedMode();
    // Needs the converters and buffers in place, and must come before the queue is allocated,
    // whose size includes the cushion.
    cushionFrames_ = measureHoldBack() + kHoldBackMargin;
    if (!deviceQueue_.allocate((maxFramesIn_ + kSlack + cushionFrames_) * 2 * ch)) {
        ready_ = false;
        return false;
    }
    refillCushion();
    updateLatency();
    dspLog(2, kTag, "Init OK: fsIn=%d ch=%d maxFramesIn=%u\n", fsIn, ch, maxFramesIn_);
    return true;
}

// The linear fallback is decided by the first converter alone; the second takes the same type, so
// both directions have equal quality, and its failure fails the set-up.
bool RnNoiseSrcBridge::createSampleRateConverters()
{
    int error = 0;
    converterType_ = SRC_SINC_MEDIUM_QUALITY;
    down_ = src_.create(converterType_, channels_, &error);
    if (!down_) {
        dspLog(0, kTag, "src_new(down, SINC_MEDIUM) failed err=%d (%s); fallback to SRC_LINEAR\n", error,
               src_.strerror(error));
        converterType_ = SRC_LINEAR;
        down_ = src_.create(converterType_, channels_, &error);
        if (!down_) {
            dspLog(0, kTag, "Init fail: src_new(down, LINEAR) err=%d (%s)\n", error, src_.strerror(error));
            return false;
        }
    }
    up_ = src_.create(converterType_, channels_, &error);
    if (!up_) {
        dspLog(0, kTag, "Init fail: src_new(up) err=%d (%s)\n", error, src_.strerror(error));
        return false;
    }
    return true;
}

uint32_t RnNoiseSrcBridge::measureHoldBack()
{
    // Silence through both converters until their output count has settled; the largest
    // shortfall of frames out against frames in is what they hold back.
    std::fill_n(atDevice_.get(), capacityDevice_, 0.0f);
    const uint32_t block = maxFramesIn_;
    int64_t framesIn = 0, framesOut = 0, holdBack = 0;
    // At least four calls and 8 * 480 = 3840 input frames: blocks of 2048 stop after four calls,
    // blocks of 256 after fifteen.
    for (int call = 0; call < 4 || framesIn < 8 * static_cast<int64_t>(RnNoiseEngine::kFrameSize); ++call) {
        uint32_t generated48 = 0, generatedDevice = 0;
        if (!convert(true, atDevice_.get(), block, at48_.get(), capacity48_ / channels_, generated48) ||
            !convert(false, at48_.get(), generated48, atDevice_.get(), capacityDevice_ / channels_, generatedDevice))
            break;
        // This buffer is both the input and the final output of the round trip, so it has to be
        // silenced again before the next call.
        std::fill_n(atDevice_.get(), capacityDevice_, 0.0f);
        framesIn += block;
        framesOut += generatedDevice;
        // Totals are compared, not single blocks, and the worst moment counts: 1000 frames in
        // against 940 out means a hold-back of 60.
        holdBack = std::max(holdBack, framesIn - framesOut);
    }
    // The real stream must start from the same converter state as the measurement did, or the
    // measured hold-back would not apply to it.
    resetConverters();
    return static_cast<uint32_t>(std::max<int64_t>(holdBack, 0));
}

void RnNoiseSrcBridge::refillCushion()
{
    deviceQueue_.clear();
    deviceQueue_.pushZeros(cushionFrames_ * channels_);
}

void RnNoiseSrcBridge::updateLatency()
{
    // Engine cushion at 48 kHz, in device frames, plus the device-rate queue's cushion and
    // the polyphase filters' delays (libsamplerate's shows up in the cushion instead).
    const double engineFrames = engine_ ? engine_->cushionFrames() : 0;
    const double toDevice = static_cast<double>(fsIn_) / kEngineRate;
    const double filters =
        polyDown_.ready() ? polyDown_.delayFrames() + polyUp_.delayFrames() * toDevice : 0.0;
    // At 44100 Hz the engine's 480 frames count as 441; a cushion of 2 makes that 443 before the
    // filter delays are added.
    latencyFrames_.set(static_cast<uint32_t>(engineFrames * toDevice + cushionFrames_ + filters + 0.5));
}

float RnNoiseSrcBridge::latencyMs() const
{
    return fsIn_ > 0 ? static_cast<float>(latencyFrames()) * 1000.0f / static_cast<float>(fsIn_) : 0.0f;
}

void RnNoiseSrcBridge::resetConverters()
{
    if (down_)
        src_.reset(down_);
    if (up_)
        src_.reset(up_);
    polyDown_.reset();
    polyUp_.reset();
}

// Restarted converters hold back frames anew, so the queue gets its full cushion again along with
// them. Without a queue, as at 48 kHz, there is nothing to refill.
void RnNoiseSrcBridge::Reset()
{
    resetConverters();
    if (deviceQueue_.capacity() > 0)
        refillCushion();
}

// One conversion step, towards 48 kHz when down is true and back otherwise. The count in generated
// is valid only when the result is true.
bool RnNoiseSrcBridge::convert(bool down, const float* in, uint32_t inFrames, float* out, uint32_t outRoom,
                               uint32_t& generated)
{
    PolyphaseResampler& poly = down ? polyDown_ : polyUp_;
    if (poly.ready())
        return poly.process(in, inFrames, out, outRoom, generated);
    const double toEngine = static_cast<double>(kEngineRate) / fsIn_;
    SRC_DATA data{};
    data.data_in = in;
    data.input_frames = inFrames;
    data.data_out = out;
    data.output_frames = outRoom;
    // Output rate over input rate: for 44100 Hz about 1.088 on the way down and 0.919 on the way
    // back.
    data.src_ratio = down ? toEngine : 1.0 / toEngine;
    // The stream goes on with the next block, so the converter must keep its tail instead of
    // flushing it.
    data.end_of_input = 0;
    if (src_.process(down ? down_ : up_, &data) != 0)
        return false;
    generated = static_cast<uint32_t>(data.output_frames_gen);
    return true;
}

void RnNoiseSrcBridge::process(float* interleaved, uint32_t frames, uint32_t channels)
{
    processBlock(interleaved, frames, channels);
}

bool RnNoiseSrcBridge::processBlock(float* interleaved, uint32_t frames, uint32_t channels)
{
    if (!ready_ || !engine_ || !interleaved)
        return false;
    if (channels > 2 || frames > maxFramesIn_ || channels == 0 || frames == 0)
        return true;
    const uint32_t c = channels < 2 ? 1 : 2;

    if (fsIn_ == kEngineRate) {
        // A block of 960 frames passes straight through, while one of 512 leaves 32 over and
        // triggers the switch. The latency is published again because the engine's cushion has
        // just become part of it.
        if (frames % RnNoiseEngine::kFrameSize != 0 && !engine_->cushioned()) {
            engine_->enterCushionedMode();
            updateLatency();
        }
        engine_->process(interleaved, interleaved, frames, c);
        return true;
    }

    // The converters were made for the set-up channel count.
    if (c != static_cast<uint32_t>(channels_))
        return true;
    const double ratio = static_cast<double>(kEngineRate) / fsIn_;
    // For 441 frames at 44100 Hz this allows 480 + 256 = 736 frames, never more than at48_ holds
    // per channel.
    const uint32_t room48 = std::min(static_cast<uint32_t>(frames * ratio + 0.5) + kSlack, capacity48_ / c);
    uint32_t generated48 = 0;
    // The caller's buffer is not written before the pop at the end, which is how a failed
    // conversion leaves the block untouched.
    if (!convert(true, interleaved, frames, at48_.get(), room48, generated48))
        return true;

    engine_->process(at48_.get(), processed48_.get(), generated48, c);

    const uint32_t roomDevice =
        std::min(static_cast<uint32_t>(generated48 / ratio + 0.5) + kSlack, capacityDevice_ / c);
    uint32_t generatedDevice = 0;
    if (!convert(false, processed48_.get(), generated48, atDevice_.get(), roomDevice, generatedDevice))
        return true;

    // What does not fit (the converters ran ahead by more than the queue holds) is dropped.
    const uint32_t fit = std::min(generatedDevice, deviceQueue_.freeSpace() / c);
    deviceQueue_.push(atDevice_.get(), fit * c);
    // If the queue runs short, the frames it has go first and the fill below silences the rest, so
    // no unprocessed input remains in the block.
    const uint32_t available = std::min(frames, deviceQueue_.size() / c);
    deviceQueue_.pop(interleaved, available * c);
    std::fill(interleaved + static_cast<std::size_t>(available) * c, interleaved + static_cast<std::size_t>(frames) * c,
              0.0f);
    return true;
}

}  // namespace kavo::dsp
