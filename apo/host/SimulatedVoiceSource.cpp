// A simulated microphone: a voice-like signal (a glottal-like harmonic series with
// vibrato, shaped by two formants, in syllables of about four per second, over a faint
// noise floor) delivered one period at a time at the real-time pace.
//
// The voice is generated once, when the source opens, into a buffer of
// kSimulatedVoiceLoopSeconds that then plays in a loop, so that what the engine costs while it
// runs is the effect's work, not the generator's. Every modulation completes whole cycles in
// the loop, and the loop point falls in a pause between syllables, so the loop has no seam.

#include "apo/host/CaptureSource.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace kavo::host {

namespace {

constexpr int kHarmonics = 24;
// The formant weights follow the pitch, which moves by well under 1 Hz in this many samples.
constexpr std::uint32_t kGainStride = 16;

std::vector<float> generateVoice(std::uint32_t rate) {
    constexpr double twoPi = 2 * std::numbers::pi;
    const auto frames = static_cast<std::size_t>(kSimulatedVoiceLoopSeconds * rate);
    std::vector<float> voice(frames);
    std::mt19937 rng{42};
    std::normal_distribution<double> noise{0.0, 1.0};
    double phase = 0;
    double gains[kHarmonics] = {};
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        const double pitch = 140.0 + 25.0 * std::sin(twoPi * 0.7 * t) + 3.0 * std::sin(twoPi * 5.5 * t);
        phase += pitch / rate;
        if (phase >= 1.0) phase -= 1.0;
        if (n % kGainStride == 0) {
            for (int h = 1; h <= kHarmonics; ++h) {
                const double f = h * pitch;
                // Two formants near 700 Hz and 1200 Hz over a falling source spectrum.
                gains[h - 1] = (1.0 / h) * (0.3 + std::exp(-std::pow((f - 700) / 250, 2)) +
                                            0.6 * std::exp(-std::pow((f - 1200) / 300, 2)));
            }
        }
        const double syllable = std::pow(std::max(0.0, std::sin(std::numbers::pi * 4.0 * t)), 2);
        double sample = 0.002 * noise(rng);
        if (syllable > 0) {
            // The harmonics' sines as powers of the fundamental's unit phasor.
            const std::complex<double> step = std::polar(1.0, twoPi * phase);
            std::complex<double> z = step;
            double harmonics = 0;
            for (int h = 0; h < kHarmonics; ++h, z *= step) harmonics += gains[h] * z.imag();
            sample += 0.12 * syllable * harmonics;
        }
        voice[n] = static_cast<float>(sample);
    }
    return voice;
}

class SimulatedVoiceSource final : public CaptureSource {
public:
    bool open(std::uint32_t& rate, std::uint32_t& channels, std::uint32_t periodFrames, std::string*) override {
        if (voice_.empty() || rate != rate_) voice_ = generateVoice(rate);
        rate_ = rate;
        channels_ = channels;
        position_ = 0;
        period_ = std::chrono::nanoseconds(std::int64_t(periodFrames) * 1'000'000'000 / rate);
        next_ = std::chrono::steady_clock::now();
        return true;
    }

    bool read(float* out, std::uint32_t frames) override {
        next_ += period_;
        std::this_thread::sleep_until(next_);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float sample = voice_[position_];
            if (++position_ == voice_.size()) position_ = 0;
            for (std::uint32_t c = 0; c < channels_; ++c) out[std::size_t(i) * channels_ + c] = sample;
        }
        return true;
    }

private:
    std::uint32_t rate_ = 0, channels_ = 1;
    std::chrono::nanoseconds period_{};
    std::chrono::steady_clock::time_point next_;
    std::vector<float> voice_;
    std::size_t position_ = 0;
};

}  // namespace

std::unique_ptr<CaptureSource> makeSimulatedVoiceSource() { return std::make_unique<SimulatedVoiceSource>(); }

}  // namespace kavo::host
