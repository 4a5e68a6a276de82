// A real microphone: the endpoint's ALSA capture PCM, read as interleaved 32-bit floats.

#include "apo/host/CaptureSource.h"

#include <alsa/asoundlib.h>

namespace kavo::host {

namespace {

class AlsaCaptureSource final : public CaptureSource {
public:
    explicit AlsaCaptureSource(std::string name) : name_(std::move(name)) {}
    ~AlsaCaptureSource() override {
        if (pcm_) snd_pcm_close(pcm_);
    }

    // Rate and channels are requests on entry and the device's nearest values on success. After a
    // failure the handle stays in pcm_ for the destructor to close.
    bool open(std::uint32_t& rate, std::uint32_t& channels, std::uint32_t periodFrames, std::string* error) override {
        // Mode 0 opens the device in blocking mode, so read waits for frames instead of spinning.
        int rc = snd_pcm_open(&pcm_, name_.c_str(), SND_PCM_STREAM_CAPTURE, 0);
        if (rc < 0) return fail(error, rc);
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        unsigned int r = rate;
        snd_pcm_uframes_t period = periodFrames;
        // Four periods let the reader fall behind for a while before an overrun: 480 frames ask
        // for a buffer of 1920.
        snd_pcm_uframes_t buffer = periodFrames * 4;
        if ((rc = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
            (rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (rc = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0 ||
            (rc = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels)) < 0 ||
            (rc = snd_pcm_hw_params_set_rate_near(pcm_, hw, &r, nullptr)) < 0 ||
            (rc = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr)) < 0 ||
            (rc = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)) < 0 || (rc = snd_pcm_hw_params(pcm_, hw)) < 0 ||
            (rc = snd_pcm_prepare(pcm_)) < 0 || (rc = snd_pcm_start(pcm_)) < 0)
            return fail(error, rc);
        rate = r;
        channels_ = channels;
        return true;
    }

    bool read(float* out, std::uint32_t frames) override {
        std::uint32_t got = 0;
        while (got < frames) {
            // ALSA counts frames but the pointer counts samples: after 100 stereo frames the next
            // go to out + 200.
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, out + std::size_t(got) * channels_, frames - got);
            if (n >= 0) {
                got += static_cast<std::uint32_t>(n);
            } else if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
                return false;
            }
        }
        return true;
    }

private:
    bool fail(std::string* error, int rc) {
        if (error) *error = name_ + ": " + snd_strerror(rc);
        return false;
    }
    std::string name_;
    snd_pcm_t* pcm_ = nullptr;
    unsigned channels_ = 1;
};

}  // namespace

std::unique_ptr<CaptureSource> makeAlsaCaptureSource(const std::string& pcmName) {
    return std::make_unique<AlsaCaptureSource>(pcmName);
}

}  // namespace kavo::host
