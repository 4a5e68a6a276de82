#pragma once
// The effect's process-wide log calls, one logger shared by every effect instance.
// apoLog is safe on every thread, the real-time thread included. Levels: 0 error,
// 1 warning, 2 info, 3 debug; a message passes when its level is at or below the threshold
// (2 until set). Calls made before apoLogStart are ignored.
//
// The DSP units log through kavo::dsp::setLogHook(&apoLogV), which has the hook's shape.

#include "apo/rtlog/ApoLogger.h"

#include <cstdarg>
#include <filesystem>

void apoLog(int level, const char* tag, const char* fmt, ...) noexcept __attribute__((format(printf, 3, 4)));
void apoLogV(int level, const char* tag, const char* fmt, va_list args) noexcept;

// Ask the writer to start a new file (closing the current one) or to close the file; lines
// logged meanwhile wait in the prebuffer.
void apoLogOpenFile() noexcept;
void apoLogCloseFile() noexcept;
void apoLogPostControl(int kind) noexcept;

void apoLogStart();
void apoLogStop();

void apoLogSetDirectory(const std::filesystem::path& folder);
void apoLogSetEnabled(bool enabled) noexcept;
void apoLogSetLevel(int level) noexcept;
void apoLogCreateFolderPath(const std::filesystem::path& path);

// The process-wide logger behind these calls.
kavo::rtlog::ApoLogger& apoLogger();
