#pragma once
// Starts KavoStudio, the UI window program, from the program folder.

#include <QString>

namespace kavo::agent {

// KavoStudio in the program folder: the program started here and the only one Quit asks to close.
QString uiShellProgram(const QString& programDir);

// Detached, without arguments, in the program folder; the result is not awaited. A running
// KavoStudio takes the start over itself.
void launchUiShell(const QString& programDir);

}  // namespace kavo::agent
