#pragma once
// The agent's side of the effect's named control pipe. On Linux the pipe is a Unix stream
// socket in the runtime folder, shared by every stream effect of the audio engine; a client
// that connects while every effect is busy waits in the socket's accept queue until one is
// free, so finding out whether the pipe is served never has to wait.

#include <QString>

namespace kavo::services::pipe {

// The pipe's name as log lines give it.
inline constexpr const char* kControlPipeName = "KavoStudio.Apo.Control.v1";

// Where the effects serve the pipe; empty when no private runtime folder can be had.
QString controlPipePath();
// An effect serves the pipe at `path` now. Never blocks.
bool isControlPipeAvailable(const QString& path);
// The server at the other end of the connected socket runs as this user (SO_PEERCRED).
bool serverIsSameUser(qintptr socketDescriptor);

}  // namespace kavo::services::pipe
