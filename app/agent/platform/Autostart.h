#pragma once
// The per-user entry that starts the agent at log-in. Its command line is the quoted path of
// this executable followed by --autostart.

#include <QString>

namespace kavo::agent {

bool isAutostartEnabled(const QString& valueName);
// Writes (enabled) or removes the entry; true when that succeeded.
bool setAutostartEnabled(bool enabled, const QString& valueName);

}  // namespace kavo::agent
