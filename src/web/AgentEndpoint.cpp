#include "web/AgentEndpoint.h"

#include "common/AtomicFile.h"
#include "common/FolderRootsQt.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace kavo::web {

QString makeSessionToken() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString agentEndpointFilePath() {
    return roots::qt::localProductDir() + "/agent-endpoint.json";
}

QByteArray endpointFileText(quint16 wsPort, const QString& token, const QUrl& httpBase, qint64 pid) {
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
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray text = endpointFileText(wsPort, token, httpBase, QCoreApplication::applicationPid());
    if (!writeFileAtomically(path, text, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qCritical().noquote() << QStringLiteral("endpoint file write failed: %1").arg(path);
        return false;
    }
    qInfo().noquote() << QStringLiteral("endpoint file written: %1").arg(path);
    return true;
}

}  // namespace kavo::web
