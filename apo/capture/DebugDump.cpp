/*
 * Keeps matching input and output samples in two preallocated buffers and writes them out once the
 * recording is finished. prepare makes the buffers and parks a writer thread; each recordInput and
 * recordOutput pair then fills the same range of both; finish wakes the writer, which saves the
 * two raw files and a text description. The buffers, the position and the finish flags sit in one
 * State shared by owner and writer. finish drops the owner's reference, so it must not overlap a
 * record call.
 */
#include "apo/capture/DebugDump.h"

#include "apo/rtlog/ApoLog.h"
#include "common/FolderRoots.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace kavo::apo {

struct DebugDump::State {
    uint32_t rate = 0, channels = 0, seconds = 0;
    std::size_t capacity = 0;  // samples per buffer
    std::vector<float> in, out;
    std::atomic<std::size_t> filled{0};  // samples of both buffers complete
    std::size_t pending = 0;             // real-time thread: samples of the current input block
    std::mutex mutex;
    std::condition_variable wake;
    bool finishing = false, done = false;
};

namespace {

bool writeAll(const std::filesystem::path& path, const void* data, std::size_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
    return std::fclose(f) == 0 && ok;
}

void writeFiles(const DebugDump::State& s);

}  // namespace

// strtol stops at the first character it can't use, so requiring the end of the text there rejects
// "10s" while "10" gives 10.
uint32_t DebugDump::requestedSeconds() {
    const char* text = std::getenv("KAVO_APO_DUMP");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return *end == '\0' && seconds >= 1 && seconds <= 60 ? static_cast<uint32_t>(seconds) : 0;
}

bool DebugDump::prepare(uint32_t rate, uint32_t channels, uint32_t seconds) {
    // An existing state_ also means writer_ may still be joinable, and assigning over a joinable
    // thread ends the process.
    if (state_ || seconds == 0 || rate == 0 || channels == 0) return false;
    auto s = std::make_shared<State>();
    s->rate = rate;
    s->channels = channels;
    s->seconds = seconds;
    // 10 seconds of 48000 Hz stereo are 960000 samples, or 3840000 bytes, in each buffer.
    s->capacity = std::size_t(channels) * seconds * rate;
    s->in.assign(s->capacity, 0.0f);
    s->out.assign(s->capacity, 0.0f);
    // The lambda copies the shared pointer, which is what keeps the buffers alive if finish
    // detaches the thread.
    writer_ = std::thread([s] {
        std::unique_lock lock(s->mutex);
        s->wake.wait(lock, [&] { return s->finishing; });
        lock.unlock();
        writeFiles(*s);
        lock.lock();
        s->done = true;
        s->wake.notify_all();
    });
    state_ = std::move(s);
    apoLog(2, "Dump", "KAVO DUMP: initialized (%us)\n", seconds);
    return true;
}

void DebugDump::recordInput(const float* samples, uint32_t frames, uint32_t channels) noexcept {
    State* s = state_.get();
    if (!s || channels != s->channels) return;
    const std::size_t at = s->filled.load(std::memory_order_relaxed);
    // Clipped to the room left; once the buffers are full this is 0, and recordOutput then returns
    // early.
    const std::size_t n = std::min(std::size_t(frames) * channels, s->capacity - at);
    std::memcpy(s->in.data() + at, samples, n * sizeof(float));
    s->pending = n;
}

void DebugDump::recordOutput(const float* samples, uint32_t frames, uint32_t channels) noexcept {
    State* s = state_.get();
    if (!s || channels != s->channels || s->pending == 0) return;
    const std::size_t at = s->filled.load(std::memory_order_relaxed);
    const std::size_t n = std::min<std::size_t>(s->pending, std::size_t(frames) * channels);
    std::memcpy(s->out.data() + at, samples, n * sizeof(float));
    s->pending = 0;
    // The position moves only when both halves are stored, and the release lets the writer's
    // acquire see the samples below it.
    s->filled.store(at + n, std::memory_order_release);
}

void DebugDump::finish() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->finishing = true;
    state_->wake.notify_all();
    // The predicate covers a writer that is done before the wait begins, and the wait gives up the
    // mutex the writer needs.
    const bool ended = state_->wake.wait_for(lock, std::chrono::milliseconds(2000), [&] { return state_->done; });
    lock.unlock();
    if (ended) writer_.join();
    else writer_.detach();  // it holds its own reference to the buffers
    state_.reset();
}

DebugDump::~DebugDump() { finish(); }

namespace {

void writeFiles(const DebugDump::State& s) {
    const auto folder = roots::programDataProductDir() / "dump";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Read once, so both files and the description agree on the length.
    const std::size_t samples = s.filled.load(std::memory_order_acquire);
    bool ok = writeAll(folder / "in_f32.raw", s.in.data(), samples * sizeof(float)) &&
              writeAll(folder / "out_f32.raw", s.out.data(), samples * sizeof(float));
    char meta[256];
    const int len = std::snprintf(meta, sizeof meta,
                                  "format=float32_le_interleaved\r\nFs=%u\r\nch=%u\r\nseconds=%u\r\nsamples=%llu\r\n",
                                  s.rate, s.channels, s.seconds, static_cast<unsigned long long>(samples));
    ok = ok && writeAll(folder / "meta.txt", meta, static_cast<std::size_t>(len));
    apoLog(2, "Dump", ok ? "KAVO DUMP: write complete\n" : "KAVO DUMP: write failed\n");
}

}  // namespace

}  // namespace kavo::apo
