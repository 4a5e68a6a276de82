/*
 * Copies audio blocks from a real-time thread to disk through a ring with one producer and one
 * consumer. start claims the idle recorder, sizes the ring and launches the writer; push fills the
 * ring until the target is reached or a stop is requested; the writer drains it, writes the
 * description and sets the state back to idle. The state atomic steers both threads, and the two
 * indices pass ownership of samples between them. Calls to start and stopAndJoin must not overlap,
 * since both touch the thread handle.
 */
#include "apo/capture/MicCaptureRecorder.h"

#include "apo/rtlog/ApoLog.h"
#include "common/FolderRoots.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace kavo::apo {

static_assert(std::endian::native == std::endian::little, "pre_f32.raw holds little-endian floats as stored");

namespace {
constexpr int64_t kMaxDurationMs = 15000;
constexpr uint64_t kWriteChunkSamples = 65536;
constexpr auto kWriterPeriod = std::chrono::milliseconds(15);

// The id becomes a folder name; dots and separators are outside the allowed set, so it can't lead
// to another folder.
bool validCaptureId(const std::string& id) {
    if (id.empty() || id.size() > MicCaptureRecorder::kMaxCaptureIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

const char* stateName(uint32_t state) {
    switch (state) {
    case MicCaptureRecorder::kRecording: return "recording";
    case MicCaptureRecorder::kFinalizing: return "finalizing";
    default: return "idle";
    }
}
}  // namespace

// Everything the real-time thread and the writer share; the writer holds its own reference,
// so a writer left running by stopAndJoin never outlives it.
struct MicCaptureRecorder::Capture {
    std::vector<float> ring;
    uint64_t mask = 0;
    // Both indices count samples since the start and are not wrapped; their difference is the fill
    // level, and the mask turns either into a slot.
    std::atomic<uint64_t> writeIndex{0};
    std::atomic<uint64_t> readIndex{0};
    std::atomic<uint32_t> state{kIdle};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint32_t> rate{0};
    std::atomic<uint32_t> channels{0};
    uint64_t targetFrames = 0;

    mutable std::mutex idLock;  // captureId and folder: written by start, read by status and writer
    std::string captureId;
    std::filesystem::path folder;

    std::mutex doneLock;
    std::condition_variable doneCv;
    bool writerDone = true;

    // Compare and exchange lets one of several competing callers win, and a late stop can't
    // overwrite a state that has moved on.
    bool moveState(uint32_t from, uint32_t to) { return state.compare_exchange_strong(from, to); }

    // Appends everything between the read and write index to `file` (when open); returns the
    // samples the file took.
    uint64_t drain(std::FILE* file) {
        uint64_t r = readIndex.load(std::memory_order_relaxed);
        const uint64_t w = writeIndex.load(std::memory_order_acquire);
        uint64_t written = 0;
        while (r < w) {
            const uint64_t slot = r & mask;
            // A run ends at the ring's edge. With 131072 slots, a read index of 131000 and a write
            // index of 132000, the first pass takes 72 samples and the second takes 928 from slot
            // 0.
            const uint64_t n = std::min({w - r, kWriteChunkSamples, ring.size() - slot});
            if (file) written += std::fwrite(ring.data() + slot, sizeof(float), n, file);
            r += n;
            // Stored only after fwrite has finished with the slots, because push may overwrite
            // them from here on. Without a file the index advances all the same, so the ring keeps
            // emptying.
            readIndex.store(r, std::memory_order_release);
        }
        return written;
    }
};

MicCaptureRecorder::MicCaptureRecorder() : m_capture(std::make_shared<Capture>()) {}

MicCaptureRecorder::~MicCaptureRecorder() { stopAndJoin(); }

std::filesystem::path MicCaptureRecorder::captureFolder(const std::string& captureId) {
    return roots::programDataProductDir() / "mictest" / captureId;
}

// std::thread has no timed join, so the wait is on writerDone and the join follows once the writer
// is at its end. After a timeout the thread is detached, and the handle is free again in both
// cases.
bool MicCaptureRecorder::joinWriter(int timeoutMs) {
    if (!m_writer.joinable()) return true;
    Capture& c = *m_capture;
    std::unique_lock lock(c.doneLock);
    const bool done = c.doneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return c.writerDone; });
    lock.unlock();
    if (done) m_writer.join();
    else m_writer.detach();
    return done;
}

bool MicCaptureRecorder::start(uint32_t rate, uint32_t channels, int64_t durationMs, const std::string& captureId,
                               std::string& error) {
    Capture& c = *m_capture;
    if (!validCaptureId(captureId)) {
        error = "bad captureId";
        return false;
    }
    if (rate == 0 || channels < 1 || channels > 8) {
        error = "no active stream format";
        return false;
    }
    // Finalizing serves as the claim during setup: push ignores blocks in it, and a second start
    // is refused.
    if (!c.moveState(kIdle, kFinalizing)) {
        error = "capture already in progress";
        return false;
    }
    // The writer of an earlier capture has already set idle; only its last step may remain.
    joinWriter(3000);
    // A power of two lets a mask replace the modulo, and the ring holds at least one second: 48000
    // Hz stereo needs 96000 samples and gets 131072.
    const uint64_t length = std::bit_ceil(std::max<uint64_t>(1, uint64_t(rate) * channels));
    try {
        c.ring.assign(length, 0.0f);
    } catch (const std::bad_alloc&) {
        c.state = kIdle;
        error = "ring alloc failed";
        return false;
    }
    c.mask = length - 1;
    c.writeIndex = 0;
    c.readIndex = 0;
    c.frames = 0;
    c.dropped = 0;
    c.rate = rate;
    c.channels = channels;
    const int64_t d = durationMs >= 1 && durationMs <= kMaxDurationMs ? durationMs : kMaxDurationMs;
    // 2500 ms at 48000 Hz make 120000 frames.
    c.targetFrames = uint64_t(rate) * uint64_t(d) / 1000;
    const auto folder = captureFolder(captureId);
    {
        std::lock_guard lock(c.idLock);
        c.captureId = captureId;
        c.folder = folder;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);

    {
        std::lock_guard lock(c.doneLock);
        c.writerDone = false;
    }
    // This store also publishes the ring, mask and target, which are plain fields; push reads them
    // only after it has seen this state.
    c.state = kRecording;  // before the writer first looks
    try {
        m_writer = std::thread(&MicCaptureRecorder::writerMain, m_capture);
    } catch (...) {
        c.state = kIdle;
        std::lock_guard lock(c.doneLock);
        c.writerDone = true;
        error = "writer thread create failed";
        return false;
    }
    return true;
}

void MicCaptureRecorder::push(const float* samples, uint32_t frames, uint32_t channels) noexcept {
    Capture& c = *m_capture;
    if (c.state.load(std::memory_order_acquire) != kRecording || !samples || frames == 0) return;
    if (channels != c.channels.load(std::memory_order_relaxed)) return;
    const uint64_t done = c.frames.load(std::memory_order_relaxed);
    // The block that reaches the target leaves the state as it is; the next push, or a requested
    // stop, ends the recording.
    if (done >= c.targetFrames) {
        c.moveState(kRecording, kFinalizing);
        return;
    }
    const uint64_t take = std::min<uint64_t>(frames, c.targetFrames - done);
    const uint64_t count = take * channels;
    const uint64_t w = c.writeIndex.load(std::memory_order_relaxed);
    const uint64_t r = c.readIndex.load(std::memory_order_acquire);
    // A block that doesn't fit is dropped whole. Its frames don't count toward the target, so the
    // recording runs on until enough frames are stored.
    if (c.ring.size() - (w - r) < count) {
        c.dropped.fetch_add(take, std::memory_order_relaxed);
        return;
    }
    const uint64_t slot = w & c.mask;
    // A block that crosses the ring's edge is copied in two parts, the rest going to slot 0.
    const uint64_t first = std::min<uint64_t>(count, c.ring.size() - slot);
    std::memcpy(c.ring.data() + slot, samples, first * sizeof(float));
    if (first < count) std::memcpy(c.ring.data(), samples + first, (count - first) * sizeof(float));
    // The release comes after the copies, so a drain that sees the new index also sees the
    // samples.
    c.writeIndex.store(w + count, std::memory_order_release);
    c.frames.store(done + take, std::memory_order_relaxed);
}

void MicCaptureRecorder::requestStop() noexcept { m_capture->moveState(kRecording, kFinalizing); }

void MicCaptureRecorder::stopAndJoin() {
    requestStop();
    if (!joinWriter(5000)) apoLog(1, "MicTest", "capture writer still running after 5000 ms; left to finish alone");
}

void MicCaptureRecorder::writerMain(std::shared_ptr<Capture> capture) {
    Capture& c = *capture;
    std::filesystem::path folder;
    std::string captureId;
    {
        std::lock_guard lock(c.idLock);
        folder = c.folder;
        captureId = c.captureId;
    }
    std::FILE* file = std::fopen((folder / "pre_f32.raw").c_str(), "wb");
    uint64_t written = 0;
    while (c.state.load(std::memory_order_acquire) == kRecording) {
        written += c.drain(file);
        std::this_thread::sleep_for(kWriterPeriod);
    }
    // Collects what was pushed during the last sleep, after the loop has seen the state change.
    written += c.drain(file);
    if (file) std::fclose(file);
    // What the file holds: a block whose push passed the state check before a stop and
    // stored after the last drain is counted in "frames" of the status, never in the file.
    const uint32_t channels = std::max<uint32_t>(1, c.channels.load());

    const nlohmann::json meta = {{"captureId", captureId},
                                 {"ch", c.channels.load()},
                                 {"dropped", c.dropped.load()},
                                 {"file", "pre_f32.raw"},
                                 {"format", "f32_interleaved"},
                                 {"frames", written / channels},
                                 {"fs", c.rate.load()}};
    if (std::ofstream out(folder / "meta.json", std::ios::binary | std::ios::trunc); out) out << meta.dump(1);

    // Both files are closed by now, so idle tells an observer that the capture is on disk. The
    // done flag follows for joinWriter, which a new start calls before it touches the ring.
    c.state = kIdle;
    std::lock_guard lock(c.doneLock);
    c.writerDone = true;
    c.doneCv.notify_all();
}

MicCaptureRecorder::Status MicCaptureRecorder::status() const {
    const Capture& c = *m_capture;
    // Each counter is loaded by itself, so during a recording the values may belong to slightly
    // different moments.
    Status s{stateName(c.state.load()), c.rate.load(), c.channels.load(), c.frames.load(), c.dropped.load(), {}, 0};
    std::lock_guard lock(c.idLock);
    // The id goes into a fixed array, which keeps this call free of allocation; its length is
    // stored beside it because no terminator is written.
    s.idLength = std::min(c.captureId.size(), s.idText.size());
    std::copy_n(c.captureId.data(), s.idLength, s.idText.data());
    return s;
}

nlohmann::json MicCaptureRecorder::statusJson() const {
    const Status s = status();
    return {{"state", s.state}, {"captureId", std::string(s.captureId())}, {"fs", s.fs},
            {"ch", s.ch},       {"frames", s.frames},                      {"dropped", s.dropped}};
}

MicCaptureRecorder::State MicCaptureRecorder::state() const { return static_cast<State>(m_capture->state.load()); }
std::size_t MicCaptureRecorder::ringLength() const { return m_capture->ring.size(); }
uint64_t MicCaptureRecorder::targetFrames() const { return m_capture->targetFrames; }

}  // namespace kavo::apo
