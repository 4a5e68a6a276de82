#pragma once
// The agent endpoint file through which KavoStudio finds the agent: agent-endpoint.json in the
// local product folder, holding the WebSocket port, the per-start token, the HTTP base URL
// and the agent's pid. KavoStudio finds each member by searching for `"name": ` in the text,
// so the layout (indented, one blank after every colon) is part of the contract.

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kavo::web {

// A fresh random UUID without braces (lower-case hex, 8-4-4-4-12). Never logged.
QString makeSessionToken();

// <LOCALAPPDATA>/KavoStudio/agent-endpoint.json
QString agentEndpointFilePath();

// The file's exact text: members httpBase, pid, token, wsPort; four blanks of indent.
QByteArray endpointFileText(quint16 wsPort, const QString& token, const QUrl& httpBase, qint64 pid);

// Creates the folder, then replaces the file atomically with mode 0600, since it holds the
// token; KavoStudio never sees a half-written file. Logs the outcome; a failure also removes an
// older file (whose port and token are not this agent's) and is reported on stderr.
bool writeEndpointFile(quint16 wsPort, const QString& token, const QUrl& httpBase);

}  // namespace kavo::web
