#pragma once
// How the units log. The library never depends on a logger: each program that links it
// installs a hook (the effect its real-time logger, the agent its file logger). Without a
// hook, log calls do nothing. Levels: 0 error, 1 warning, 2 info, 3 debug.
//
// The hook may be called on the real-time thread, so it must not block or allocate; it
// receives the printf-style format and its arguments unformatted so that it can format
// straight into its own storage.

#include <cstdarg>

namespace kavo::dsp {

using LogHook = void (*)(int level, const char* tag, const char* fmt, va_list args);

// Installs (or, with nullptr, removes) the hook; safe to call from any thread.
void setLogHook(LogHook hook) noexcept;
LogHook logHook() noexcept;

void dspLog(int level, const char* tag, const char* fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

}  // namespace kavo::dsp
