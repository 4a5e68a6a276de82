#pragma once
// KavoUpdater writes its own lines straight into its one log file, with the caller's source place.

#include "common/FileLogger.h"

#define KAVO_UPDATER_LOG(level, text) \
    FileLogger::instance().write(FileLogger::level, (text), __FILE__, __LINE__, Q_FUNC_INFO)
