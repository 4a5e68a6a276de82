#pragma once
// Where the engine hands each processed block besides the monitor file: the sound server's
// virtual microphone. write() runs on the stream's real-time thread, once per period, so it
// must neither block nor allocate; a sink that cannot keep up drops blocks.

#include <cstdint>

namespace kavo::host {

class ProcessedSink {
public:
    virtual ~ProcessedSink() = default;
    virtual void write(const float* block, std::uint32_t frames) = 0;
};

}  // namespace kavo::host
