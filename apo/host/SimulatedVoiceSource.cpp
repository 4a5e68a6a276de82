// A simulated microphone: a voice-like signal (a glottal-like harmonic series with
// vibrato, shaped by two formants, in syllables of about four per second, over a faint
// noise floor) delivered one period at a time at the real-time pace.

#include "apo/host/CaptureSource.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

namespace kavo::host {

namespace {

class SimulatedVoiceSource final : public CaptureSource {
public:
    bool open(std::uint32_t& rate, std::uint32_t& channels, std::uint32_t periodFrames, std::string*) override {
        rate_ = rate;
        channels_ = channels;
        period_ = std::chrono::nanoseconds(std::int64_t(periodFrames) * 1'000'000'000 / rate);
        next_ = std::chrono::steady_clock::now();
        return true;
    }

    bool read(float* out, std::uint32_t frames) override {
        next_ += period_;
        std::this_thread::sleep_until(next_);
        constexpr double twoPi = 2 * std::numbers::pi;
        for (std::uint32_t i = 0; i < frames; ++i, ++n_) {
            const double t = double(n_) / rate_;
            const double pitch = 140.0 + 25.0 * std::sin(twoPi * 0.7 * t) + 3.0 * std::sin(twoPi * 5.5 * t);
            phase_ += pitch / rate_;
            if (phase_ >= 1.0) phase_ -= 1.0;
            double voice = 0;
            for (int h = 1; h <= 24; ++h) {
                const double f = h * pitch;
                // Two formants near 700 Hz and 1200 Hz over a falling source spectrum.
                const double gain = (1.0 / h) * (0.3 + std::exp(-std::pow((f - 700) / 250, 2)) +
                                                 0.6 * std::exp(-std::pow((f - 1200) / 300, 2)));
                voice += gain * std::sin(twoPi * h * phase_);
            }
            const double syllable = std::pow(std::max(0.0, std::sin(std::numbers::pi * 4.0 * t)), 2);
            const double sample = 0.12 * syllable * voice + 0.002 * noise_(rng_);
            for (std::uint32_t c = 0; c < channels_; ++c) out[std::size_t(i) * channels_ + c] = static_cast<float>(sample);
        }
        return true;
    }

private:
    std::uint32_t rate_ = 48000, channels_ = 1;
    std::chrono::nanoseconds period_{};
    std::chrono::steady_clock::time_point next_;
    std::uint64_t n_ = 0;
    double phase_ = 0;
    std::mt19937 rng_{42};
    std::normal_distribution<double> noise_{0.0, 1.0};
};

}  // namespace

std::unique_ptr<CaptureSource> makeSimulatedVoiceSource() { return std::make_unique<SimulatedVoiceSource>(); }

}  // namespace kavo::host
