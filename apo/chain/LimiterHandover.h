#pragma once
// Hands the limiter stage over from a replaced unit to its successor without a click. A new
// look-ahead needs a new unit, whose delay line starts empty: both units run on the block,
// the old one alone is heard until the new one's look-ahead has filled, then the output
// fades from the old to the new over 10 ms.

#include "dsp/dynamics/Limiter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kavo::apo {

class LimiterHandover {
public:
    // Allocates; call outside the effect's state lock.
    static std::vector<float> makeScratch() { return std::vector<float>(kScratchSamples); }

    // With the state lock held exclusively: from now on `old` (just replaced by a unit whose
    // look-ahead is `holdFrames` long) fades out. Returns the unit of an earlier hand-over,
    // to be freed after the lock.
    std::unique_ptr<dsp::Limiter> begin(std::unique_ptr<dsp::Limiter> old, uint32_t holdFrames, uint32_t fadeFrames,
                                        std::vector<float>& scratch);
    // Real-time thread: `current` on the block, mixed with the old unit while a hand-over runs.
    void process(dsp::Limiter* current, float* buffer, uint32_t frames, uint32_t channels) noexcept;
    bool active() const { return m_old != nullptr && m_done < m_hold + m_fade; }

private:
    static constexpr std::size_t kScratchSamples = 4096;
    std::unique_ptr<dsp::Limiter> m_old;
    std::vector<float> m_scratch;
    uint64_t m_done = 0;
    uint32_t m_hold = 0, m_fade = 1;
};

}  // namespace kavo::apo
