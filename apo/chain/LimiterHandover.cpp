/*
 * Runs a replaced limiter beside its successor and mixes their outputs by a frame counter that
 * starts at 0 with each begin(). Once the counter passes hold plus fade, only the current unit
 * runs.
 */
#include "apo/chain/LimiterHandover.h"

#include <algorithm>
#include <cstring>

namespace kavo::apo {

std::unique_ptr<dsp::Limiter> LimiterHandover::begin(std::unique_ptr<dsp::Limiter> old, uint32_t holdFrames,
                                                     uint32_t fadeFrames, std::vector<float>& scratch) {
    // The swaps hand the earlier unit and scratch back to the caller, so nothing is freed here.
    std::unique_ptr<dsp::Limiter> previous = std::move(m_old);
    m_old = std::move(old);
    m_scratch.swap(scratch);
    m_done = 0;
    m_hold = holdFrames;
    // At least 1, as process() divides by it.
    m_fade = std::max<uint32_t>(1, fadeFrames);
    return previous;
}

void LimiterHandover::process(dsp::Limiter* current, float* buffer, uint32_t frames, uint32_t channels) noexcept {
    if (!active() || channels == 0 || m_scratch.size() < channels) {
        current->process(buffer, frames, channels);
        return;
    }
    // Blocks larger than the scratch go in pieces: 4096 floats hold 2048 stereo frames.
    const uint32_t chunk = static_cast<uint32_t>(m_scratch.size() / channels);
    for (uint32_t at = 0; at < frames;) {
        const uint32_t n = std::min(chunk, frames - at);
        float* block = buffer + std::size_t(at) * channels;
        std::memcpy(m_scratch.data(), block, std::size_t(n) * channels * sizeof(float));
        m_old->process(m_scratch.data(), n, channels);
        current->process(block, n, channels);
        for (uint32_t i = 0; i < n; ++i, ++m_done) {
            // With hold 240 and fade 480, frame 480 gets weight 0.5.
            const float w = m_done < m_hold ? 0.0f : std::min(1.0f, float(m_done - m_hold) / float(m_fade));
            for (uint32_t c = 0; c < channels; ++c) {
                float& out = block[std::size_t(i) * channels + c];
                out = m_scratch[std::size_t(i) * channels + c] * (1.0f - w) + out * w;
            }
        }
        at += n;
    }
}

}  // namespace kavo::apo
