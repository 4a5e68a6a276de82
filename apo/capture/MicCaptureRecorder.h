#pragma once
// Records the effect's unprocessed input for a microphone test: the real-time thread pushes
// every block into a lock-free ring, a writer thread drains it into pre_f32.raw in the
// capture folder and, when the capture ends, writes meta.json beside it (always last, so a
// reader that finds meta.json finds the audio complete).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace kavo::apo {

class MicCaptureRecorder {
public:
    enum State : uint32_t { kIdle = 0, kRecording = 1, kFinalizing = 2 };

    MicCaptureRecorder();
    ~MicCaptureRecorder();
    MicCaptureRecorder(const MicCaptureRecorder&) = delete;
    MicCaptureRecorder& operator=(const MicCaptureRecorder&) = delete;

    // Starts a capture of `durationMs` (1..15000, else 15000) into
    // <ProgramData>/Kavo/mictest/<captureId>. False with `error` set when refused.
    bool start(uint32_t rate, uint32_t channels, int64_t durationMs, const std::string& captureId, std::string& error);
    // Real-time thread: never blocks, allocates or calls the system.
    void push(const float* samples, uint32_t frames, uint32_t channels) noexcept;
    // Recording becomes finalizing; any other state is left alone.
    void requestStop() noexcept;
    // requestStop, then waits up to 5 s for the writer. A writer still running after that
    // keeps the capture's storage alive on its own.
    void stopAndJoin();
    // Capture ids are 1..64 letters, digits, '-' and '_'.
    static constexpr std::size_t kMaxCaptureIdLength = 64;

    // The members of statusJson, read without allocating.
    struct Status {
        const char* state;
        uint32_t fs, ch;
        uint64_t frames, dropped;
        std::array<char, kMaxCaptureIdLength> idText;
        std::size_t idLength;
        std::string_view captureId() const { return {idText.data(), idLength}; }
    };
    Status status() const;
    // {"state", "captureId", "fs", "ch", "frames", "dropped"} of the moment.
    nlohmann::json statusJson() const;

    State state() const;
    std::size_t ringLength() const;
    uint64_t targetFrames() const;
    static std::filesystem::path captureFolder(const std::string& captureId);

private:
    struct Capture;
    static void writerMain(std::shared_ptr<Capture> capture);
    bool joinWriter(int timeoutMs);

    std::shared_ptr<Capture> m_capture;
    std::thread m_writer;
};

}  // namespace kavo::apo
