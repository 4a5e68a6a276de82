#include "apo/host/PulseVirtualMicrophone.h"

#include "apo/host/HostLog.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kavo::host::pulse {

namespace {

// The server keeps about four of our periods buffered; beyond ten queued here the engine's
// clock has run ahead of the server's, and the oldest are dropped down to two.
constexpr std::uint32_t kTargetPeriods = 4, kHighPeriods = 10, kKeepPeriods = 2;

}  // namespace

PulseVirtualMicrophone::PulseVirtualMicrophone(PulseConnection& connection, const EndpointInfo& endpoint,
                                               std::uint32_t rate, std::uint32_t channels, std::uint32_t periodFrames)
    : connection_(connection), names_(microphoneNamesFor(endpointGuidOf(endpoint.id), endpoint.friendlyName)), rate_(rate), channels_(channels),
      periodFrames_(periodFrames), ring_(channels, std::max(rate / 2, 16 * periodFrames)),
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
    }
    connection_.add(this);
}

PulseVirtualMicrophone::~PulseVirtualMicrophone() {
    connection_.remove(this);
    MainloopLock lock(connection_.mainloop());
    cancelPending();
    dropStream();
    pa_context* context = connection_.ready();
    if (context && context == context_) {
        auto done = [](pa_context*, int, void* c) { static_cast<PulseConnection*>(c)->signal(); };
        for (std::uint32_t index : {sourceModule_, sinkModule_})
            if (index != PA_INVALID_INDEX) connection_.await(pa_context_unload_module(context, index, done, &connection_));
        if (sourceModule_ != PA_INVALID_INDEX) KAVO_HOST_LOG("virtual microphone %s withdrawn", names_.source.c_str());
    }
    connection_.api()->io_free(wakeEvent_);
    ::close(wake_);
}

void PulseVirtualMicrophone::write(const float* block, std::uint32_t frames) {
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
    // Left-overs are recognised by process id, which only means something on this machine.
    if (!pa_context_is_local(context)) {
        onModules(nullptr, 1);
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
    // The server runs requests in order: the left-overs are gone before the new sink is loaded.
    for (std::uint32_t index : leftOvers_) {
        KAVO_HOST_LOG("unloading module %u left by an earlier engine run", index);
        if (pa_operation* op = pa_context_unload_module(context_, index, nullptr, nullptr)) pa_operation_unref(op);
    }
    leftOvers_.clear();
    const std::string arguments = nullSinkArguments(names_, rate_, channels_, ::getpid());
    follow(pa_context_load_module(
        context_, "module-null-sink", arguments.c_str(),
        [](pa_context* c, std::uint32_t index, void* data) {
            auto* self = static_cast<PulseVirtualMicrophone*>(data);
            if (c == self->context_) self->onLoaded(index, true);
        },
        this));
}

void PulseVirtualMicrophone::onLoaded(std::uint32_t index, bool sink) {
    if (index == PA_INVALID_INDEX) {
        follow(nullptr);
        if (!failureLogged_)
            KAVO_HOST_LOG("the sound server refused the virtual microphone's %s (%s)",
                          sink ? "module-null-sink" : "module-remap-source", pa_strerror(pa_context_errno(context_)));
        failureLogged_ = true;
        return;
    }
    if (sink) {
        sinkModule_ = index;
        const std::string arguments = remapSourceArguments(names_, ::getpid());
        follow(pa_context_load_module(
            context_, "module-remap-source", arguments.c_str(),
            [](pa_context* c, std::uint32_t i, void* data) {
                auto* self = static_cast<PulseVirtualMicrophone*>(data);
                if (c == self->context_) self->onLoaded(i, false);
            },
            this));
        return;
    }
    follow(nullptr);
    sourceModule_ = index;
    KAVO_HOST_LOG("virtual microphone \"%s\" offered as source %s (%u Hz, %u ch)", names_.description.c_str(),
                  names_.source.c_str(), rate_, channels_);
    openStream();
}

void PulseVirtualMicrophone::openStream() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<std::uint8_t>(channels_)};
    stream_ = pa_stream_new(context_, "processed capture", &spec, nullptr);
    if (!stream_) return;
    pa_stream_set_write_callback(
        stream_, [](pa_stream*, std::size_t, void* self) { static_cast<PulseVirtualMicrophone*>(self)->drain(); }, this);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* data) {
            auto* self = static_cast<PulseVirtualMicrophone*>(data);
            if (pa_stream_get_state(s) != PA_STREAM_FAILED) return;
            if (!self->failureLogged_)
                KAVO_HOST_LOG("the virtual microphone's stream failed (%s)", pa_strerror(pa_context_errno(self->context_)));
            self->failureLogged_ = true;
        },
        this);
    const std::uint32_t bytesPerFrame = sizeof(float) * channels_;
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = kTargetPeriods * periodFrames_ * bytesPerFrame;
    pa_stream_connect_playback(stream_, names_.sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
}

void PulseVirtualMicrophone::drain() {
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        ring_.discard(ring_.available());  // nothing old is served once a server is back
        return;
    }
    if (ring_.available() > kHighPeriods * periodFrames_) ring_.discard(ring_.available() - kKeepPeriods * periodFrames_);
    const std::size_t bytesPerFrame = sizeof(float) * channels_;
    const std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1)) return;
    std::uint32_t want = std::min<std::uint32_t>(ring_.available(), static_cast<std::uint32_t>(writable / bytesPerFrame));
    while (want > 0) {
        void* data = nullptr;
        std::size_t bytes = want * bytesPerFrame;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data || bytes < bytesPerFrame) break;
        const std::uint32_t got =
            ring_.pop(static_cast<float*>(data), std::min<std::uint32_t>(want, static_cast<std::uint32_t>(bytes / bytesPerFrame)));
        if (got == 0) {
            pa_stream_cancel_write(stream_);
            break;
        }
        pa_stream_write(stream_, data, got * bytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE);
        want -= got;
    }
}

void PulseVirtualMicrophone::dropStream() {
    if (!stream_) return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseVirtualMicrophone::serverLost() {
    cancelPending();
    dropStream();
    // The modules went with the server; when only the connection broke, the next ready
    // connection finds them as left-overs of this process.
    sinkModule_ = sourceModule_ = PA_INVALID_INDEX;
    context_ = nullptr;
}

}  // namespace kavo::host::pulse
