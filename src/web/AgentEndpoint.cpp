/*
 * Publishes how to reach the running agent. writeEndpointFile joins the path and the JSON text
 * from the two functions above it, adds this process's pid and replaces the file. Port and token
 * must be those the WebSocket server really uses, so with a system-chosen port it has to run after
 * listening has begun.
 */
#include "web/AgentEndpoint.h"

#include "common/AtomicFile.h"
#include "common/FolderRootsQt.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>

namespace kavo::web {

QString makeSessionToken() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString agentEndpointFilePath() {
    return roots::qt::localProductDir() + "/agent-endpoint.json";
}

QByteArray endpointFileText(quint16 wsPort, const QString& token, const QUrl& httpBase, qint64 pid) {
    // QJsonObject keeps its keys sorted and the indented writer puts one blank after each colon,
    // which gives the layout the reader searches for. Changing to the compact form would break
    // that search.
    const QJsonObject object{
        {"httpBase", httpBase.toString()},
        {"pid", pid},
        {"token", token},
        {"wsPort", int(wsPort)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool writeEndpointFile(quint16 wsPort, const QString& token, const QUrl& httpBase) {
    const QString path = agentEndpointFilePath();
    // The result is not looked at here; the outcome is decided by the write below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray text = endpointFileText(wsPort, token, httpBase, QCoreApplication::applicationPid());
    if (!writeFileAtomically(path, text, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // An older file would send KavoStudio to a port and token that are not this agent's.
        const bool staleRemoved = QFile::remove(path);
        const QString message = QStringLiteral("endpoint file write failed: %1 (%2)")
                                    .arg(path, staleRemoved ? QStringLiteral("stale file removed")
                                                            : QStringLiteral("no file left behind"));
        qCritical().noquote() << message;
        // The log may be where the disk is full, and the agent runs on without a window.
        std::fprintf(stderr, "KavoAgent: %s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
        return false;
    }
    qInfo().noquote() << QStringLiteral("endpoint file written: %1").arg(path);
    return true;
}

}  // namespace kavo::web
