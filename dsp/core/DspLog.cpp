/*
 * Keeps the process-wide log hook in one atomic pointer, which dspLog loads on each call before
 * forwarding its arguments.
 */
#include "dsp/core/DspLog.h"

#include <atomic>

namespace kavo::dsp {

namespace {
std::atomic<LogHook> g_hook{nullptr};
}

void setLogHook(LogHook hook) noexcept
{
    g_hook.store(hook, std::memory_order_release);
}

LogHook logHook() noexcept
{
    return g_hook.load(std::memory_order_acquire);
}

void dspLog(int level, const char* tag, const char* fmt, ...) noexcept
{
    // Loaded once, so removing the hook concurrently cannot null it between test and call.
    const LogHook hook = logHook();
    if (!hook)
        return;
    va_list args;
    va_start(args, fmt);
    hook(level, tag, fmt, args);
    va_end(args);
}

}  // namespace kavo::dsp
