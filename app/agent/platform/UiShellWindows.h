#pragma once
// Asking KavoStudio (the UI window program) to close its windows. Only a KavoStudio started
// from the given program folder, never this process, is asked; nothing waits for it.

#include <QString>

namespace kavo::agent {

void closeUiShellWindows(const QString& programDir);

}  // namespace kavo::agent
