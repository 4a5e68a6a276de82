#include "apo/host/PulseVirtualMicrophone.h"

#include "apo/host/HostLog.h"
#include "common/FolderRoots.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavo::host::pulse {

namespace {

// The FIFO holds about four of our periods: enough for the server's reads to lag a little,
// little enough that a recorder starting on it hears at most that much old voice.
constexpr std::uint32_t kFifoPeriods = 4;

std::string fifoPathFor(const MicrophoneNames& names) {
    const auto dir = roots::runtimeDir();
    if (dir.empty()) return {};
    const std::string path = (dir / (names.source + ".fifo")).string();
    // The path travels inside a quoted module argument.
    return path.find_first_of("\"'\\") == std::string::npos ? path : std::string();
}

MicrophoneNames namesFor(const EndpointInfo& endpoint) {
    const std::string guid = endpointGuidOf(endpoint.id);
    return microphoneNamesFor(guid, endpoint.friendlyName, readRouteDisplayName(guid));
}

}  // namespace

PulseVirtualMicrophone::PulseVirtualMicrophone(PulseConnection& connection, const EndpointInfo& endpoint,
                                               std::uint32_t rate, std::uint32_t channels, std::uint32_t periodFrames)
    : connection_(connection), endpoint_(endpoint), names_(namesFor(endpoint)), fifoPath_(fifoPathFor(names_)),
      rate_(rate), channels_(channels), periodFrames_(periodFrames),
      ring_(channels, std::max(rate / 2, 16 * periodFrames)),
      staging_(std::size_t(std::max(rate / 2, 16 * periodFrames)) * channels),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    {
        MainloopLock lock(connection_.mainloop());
        wakeEvent_ = connection_.api()->io_new(
            connection_.api(), wake_, PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
                eventfd_t count = 0;
                (void)::eventfd_read(fd, &count);
                static_cast<PulseVirtualMicrophone*>(self)->drain();
            },
            this);
        if (routesWatch_.fd() >= 0)
            routesEvent_ = connection_.api()->io_new(
                connection_.api(), routesWatch_.fd(), PA_IO_EVENT_INPUT,
                [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
                    static_cast<PulseVirtualMicrophone*>(self)->onRoutesChanged();
                },
                this);
    }
    connection_.add(this);
}

PulseVirtualMicrophone::~PulseVirtualMicrophone() {
    connection_.remove(this);
    MainloopLock lock(connection_.mainloop());
    cancelPending();
    closeFifo();
    pa_context* context = connection_.ready();
    if (context && context == context_ && sourceModule_ != PA_INVALID_INDEX) {
        connection_.await(pa_context_unload_module(
            context, sourceModule_, [](pa_context*, int, void* c) { static_cast<PulseConnection*>(c)->signal(); },
            &connection_));
        KAVO_HOST_LOG("virtual microphone %s withdrawn", names_.source.c_str());
    }
    if (routesEvent_) connection_.api()->io_free(routesEvent_);
    connection_.api()->io_free(wakeEvent_);
    ::close(wake_);
}

void PulseVirtualMicrophone::write(const float* block, std::uint32_t frames) {
    // Nobody to hand the block to: the mainloop thread is left asleep.
    if (!offered_.load(std::memory_order_acquire)) return;
    // A full ring means the server side is stalled; the block is dropped rather than waited for.
    (void)ring_.push(block, frames);
    (void)::eventfd_write(wake_, 1);
}

// Called when the pending operation has ended (from its own callback): the next one follows.
void PulseVirtualMicrophone::follow(pa_operation* op) {
    if (pending_) pa_operation_unref(pending_);
    pending_ = op;
}

void PulseVirtualMicrophone::cancelPending() {
    if (!pending_) return;
    pa_operation_cancel(pending_);
    pa_operation_unref(pending_);
    pending_ = nullptr;
}

void PulseVirtualMicrophone::serverReady(pa_context* context) {
    cancelPending();
    context_ = context;
    failureLogged_ = false;
    leftOvers_.clear();
    // The server opens the FIFO in our runtime folder, so it must run on this machine (which
    // also makes the process ids of left-overs meaningful).
    if (!pa_context_is_local(context) || fifoPath_.empty()) {
        KAVO_HOST_LOG("the virtual microphone is not offered: %s",
                      fifoPath_.empty() ? "no usable runtime folder for its FIFO" : "the sound server runs on another machine");
        return;
    }
    follow(pa_context_get_module_info_list(
        context,
        [](pa_context* c, const pa_module_info* info, int eol, void* data) {
            auto* self = static_cast<PulseVirtualMicrophone*>(data);
            if (c == self->context_) self->onModules(info, eol);
        },
        this));
}

void PulseVirtualMicrophone::onModules(const pa_module_info* info, int eol) {
    if (!eol) {
        if (info->argument && isLeftOver(info->argument, names_, ::getpid(), engineProcessRuns))
            leftOvers_.push_back(info->index);
        return;
    }
    // The server runs requests in order: the left-overs are gone before the new source is loaded.
    for (std::uint32_t index : leftOvers_) {
        KAVO_HOST_LOG("unloading module %u left by an earlier engine run", index);
        if (pa_operation* op = pa_context_unload_module(context_, index, nullptr, nullptr)) pa_operation_unref(op);
    }
    leftOvers_.clear();
    // The server creates the FIFO and refuses one that exists: a crashed server's is ours to remove.
    struct stat st {};
    if (::lstat(fifoPath_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) ::unlink(fifoPath_.c_str());
    loadSource();
}

void PulseVirtualMicrophone::loadSource() {
    loadingDescription_ = names_.description;
    const std::string arguments = pipeSourceArguments(names_, fifoPath_, rate_, channels_, ::getpid());
    follow(pa_context_load_module(
        context_, "module-pipe-source", arguments.c_str(),
        [](pa_context* c, std::uint32_t index, void* data) {
            auto* self = static_cast<PulseVirtualMicrophone*>(data);
            if (c == self->context_) self->onLoaded(index);
        },
        this));
}

void PulseVirtualMicrophone::onLoaded(std::uint32_t index) {
    follow(nullptr);
    if (index == PA_INVALID_INDEX) {
        if (!failureLogged_)
            KAVO_HOST_LOG("the sound server refused the virtual microphone's module-pipe-source (%s)",
                          pa_strerror(pa_context_errno(context_)));
        failureLogged_ = true;
        return;
    }
    sourceModule_ = index;
    // The server holds the FIFO open for reading from now on.
    fifo_ = ::open(fifoPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) {
        KAVO_HOST_LOG("cannot open the virtual microphone's FIFO %s (%s)", fifoPath_.c_str(), std::strerror(errno));
        return;
    }
    (void)::fcntl(fifo_, F_SETPIPE_SZ, int(kFifoPeriods * periodFrames_ * channels_ * sizeof(float)));
    ring_.discard(ring_.available());
    carry_.clear();
    offered_.store(true, std::memory_order_release);
    KAVO_HOST_LOG("virtual microphone \"%s\" offered as source %s (%u Hz, %u ch)", loadingDescription_.c_str(),
                  names_.source.c_str(), rate_, channels_);
    for (std::uint32_t recorder : recorders_)
        if (pa_operation* op = pa_context_move_source_output_by_name(context_, recorder, names_.source.c_str(), nullptr, nullptr))
            pa_operation_unref(op);
    if (!recorders_.empty()) KAVO_HOST_LOG("%zu recorder(s) moved back to the renamed microphone", recorders_.size());
    recorders_.clear();
    if (loadingDescription_ != names_.description) offerAgain();  // renamed while it was loading
}

// Writes what the FIFO takes now; `size` becomes the bytes written. False when the FIFO broke
// (the server went): it is closed then. The mainloop thread blocks every signal, so a reader
// gone gives EPIPE here rather than SIGPIPE.
bool PulseVirtualMicrophone::writeFifo(const char* bytes, std::size_t& size) {
    ssize_t n;
    do n = ::write(fifo_, bytes, size);
    while (n < 0 && errno == EINTR);
    if (n >= 0 || errno == EAGAIN) {
        size = n > 0 ? std::size_t(n) : 0;
        return true;
    }
    size = 0;
    KAVO_HOST_LOG("the virtual microphone's FIFO failed (%s)", std::strerror(errno));
    closeFifo();
    return false;
}

void PulseVirtualMicrophone::drain() {
    if (fifo_ < 0) {
        ring_.discard(ring_.available());  // nothing old is served once a server is back
        return;
    }
    if (!carry_.empty()) {
        std::size_t written = carry_.size();
        if (!writeFifo(carry_.data(), written)) return;
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(written));
        if (!carry_.empty()) {
            ring_.discard(ring_.available());
            return;
        }
    }
    const std::size_t bytesPerFrame = sizeof(float) * channels_;
    const std::uint32_t frames = ring_.pop(staging_.data(), static_cast<std::uint32_t>(staging_.size() / channels_));
    if (frames == 0) return;
    const char* bytes = reinterpret_cast<const char*>(staging_.data());
    std::size_t written = frames * bytesPerFrame;
    if (!writeFifo(bytes, written)) return;
    // Whole frames that did not fit are dropped; a frame taken in part is completed next time,
    // so the server never reads a channel in another's place.
    if (const std::size_t part = written % bytesPerFrame; part != 0)
        carry_.assign(bytes + written, bytes + written + (bytesPerFrame - part));
}

void PulseVirtualMicrophone::closeFifo() {
    offered_.store(false, std::memory_order_release);
    if (fifo_ >= 0) ::close(fifo_);
    fifo_ = -1;
    carry_.clear();
}

void PulseVirtualMicrophone::onRoutesChanged() {
    if (!routesWatch_.routesChanged()) return;
    MicrophoneNames names = namesFor(endpoint_);
    if (names.description == names_.description) return;
    KAVO_HOST_LOG("virtual microphone %s renamed \"%s\"", names_.source.c_str(), names.description.c_str());
    names_ = std::move(names);
    // Not offered yet: the module being set up, or the next ready connection, takes the new name.
    if (context_ && sourceModule_ != PA_INVALID_INDEX && !pending_) offerAgain();
}

// A source's description cannot change while it is loaded: it is offered again. The recorders
// on it are noted first; when the old source goes, the server moves them to its fallback input,
// and they are moved back once the new one is there. Requests run in order, so the old module
// (and its FIFO) is gone before the new one is loaded.
void PulseVirtualMicrophone::offerAgain() {
    closeFifo();
    recorders_.clear();
    renamedSource_ = PA_INVALID_INDEX;
    follow(pa_context_get_source_info_by_name(
        context_, names_.source.c_str(),
        [](pa_context* c, const pa_source_info* info, int eol, void* data) {
            auto* self = static_cast<PulseVirtualMicrophone*>(data);
            if (c != self->context_) return;
            if (eol == 0 && info) self->listRecorders(info->index);
            else if (eol != 0 && self->renamedSource_ == PA_INVALID_INDEX) self->reloadSource();  // not found
        },
        this));
}

void PulseVirtualMicrophone::listRecorders(std::uint32_t sourceIndex) {
    renamedSource_ = sourceIndex;
    follow(pa_context_get_source_output_info_list(
        context_,
        [](pa_context* c, const pa_source_output_info* info, int eol, void* data) {
            auto* self = static_cast<PulseVirtualMicrophone*>(data);
            if (c != self->context_) return;
            if (eol == 0 && info && info->source == self->renamedSource_) self->recorders_.push_back(info->index);
            if (eol != 0) self->reloadSource();
        },
        this));
}

void PulseVirtualMicrophone::reloadSource() {
    follow(nullptr);
    if (pa_operation* op = pa_context_unload_module(context_, sourceModule_, nullptr, nullptr)) pa_operation_unref(op);
    sourceModule_ = PA_INVALID_INDEX;
    loadSource();
}

void PulseVirtualMicrophone::serverLost() {
    cancelPending();
    closeFifo();
    // The module went with the server; when only the connection broke, the next ready
    // connection finds it as a left-over of this process.
    sourceModule_ = PA_INVALID_INDEX;
    context_ = nullptr;
}

}  // namespace kavo::host::pulse
