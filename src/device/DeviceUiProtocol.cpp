// DeviceUiModule: the page protocol. Page messages are completed with the device they concern,
// answered by the agent when they are its own operations and otherwise handed to the plug-in
// that owns the page; every message to the page leaves through pushToWeb.

#include "device/DeviceUiModule.h"

#include "services/mictest/MicTestService.h"

#include "common/FolderRootsQt.h"
#include "common/MessageSummary.h"
#include "common/RuntimeManifest.h"
#include "device/DeviceKeys.h"
#include "plugins/DevicePluginManager.h"
#include "web/IUiTransport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace kavo::device {

QString summarizeUiMessage(const QJsonObject& message) {
    return summarizeMembers(message, {"op", "type", "page", "deviceId", "deviceKey", "endpointId", "path",
                                      "requestId", "target", "source"},
                            MemberCount::Always);
}

bool allowThrottledLog(const QString& key, qint64 intervalMs, qint64 nowMs) {
    static QHash<QString, qint64> lastAllowed;
    if (nowMs - lastAllowed.value(key, 0) < intervalMs) return false;
    lastAllowed.insert(key, nowMs);
    return true;
}

void DeviceUiModule::onFromWeb(const QJsonObject& message) {
    const QString page = message.value("page").toString().trimmed().toLower();
    const QString op = message.value("op").toString().trimmed();

    if (op == QLatin1String("uiReady") && transport_) {
        transport_->setUiReady(true);
        pushDeviceHealth(true);
    }
    if (op == QLatin1String("getDeviceHealth")) {
        pushDeviceHealth(true);
        return;
    }

    // A message without an operation names nothing to do; it goes nowhere.
    if (op.isEmpty()) {
        refuseMessage(page, op, message, QStringLiteral("missing op"));
        return;
    }

    QString deviceId = message.value("deviceId").toString().trimmed();
    QString endpointId = normalizeEndpointId(message.value("endpointId").toString());
    QString deviceKey = message.value("deviceKey").toString().trimmed();
    const bool isShell = page == QLatin1String("shell");

    if (deviceId.isEmpty() && isShell) {
        deviceId = shellDeviceId();
    } else if (deviceId.isEmpty()) {
        deviceId = resolveDeviceIdForRoute(deviceKey, endpointId);
        if (deviceId.isEmpty()) deviceId = currentDeviceId_;
    }
    if (!isShell && deviceId == shellDeviceId()) {
        const QString resolved = resolveDeviceIdForRoute(deviceKey, endpointId);
        if (!resolved.isEmpty()) deviceId = resolved;
        else if (!currentDeviceId_.isEmpty() && currentDeviceId_ != shellDeviceId()) deviceId = currentDeviceId_;
    }
    if (endpointId.isEmpty() && !deviceId.trimmed().isEmpty())
        endpointId = normalizeEndpointId(endpointIdById_.value(deviceId));
    if (deviceKey.isEmpty()) deviceKey = deviceKeyForDevice(deviceId);

    QJsonObject routed = message;
    if (!deviceId.isEmpty()) routed.insert("deviceId", deviceId);
    if (!deviceKey.isEmpty()) routed.insert("deviceKey", deviceKey);
    if (!endpointId.isEmpty()) routed.insert("endpointId", endpointId);

    const QString line = QStringLiteral("onFromWeb page=%1 op=%2 resolvedDeviceId=%3 deviceKey=%4 endpointId=%5 currentDeviceId=%6 deviceCount=%7")
                             .arg(page, op, deviceId, orDash(deviceKey), orDash(endpointId), currentDeviceId_)
                             .arg(devices_.size());
    if (op == QLatin1String("uiReady")) {
        if (allowThrottledLog(QStringLiteral("onFromWeb-uiReady:") + (page.isEmpty() ? QStringLiteral("-") : page),
                              5000, wallMs_()))
            qDebug().noquote() << line;
    } else {
        qInfo().noquote() << line;
    }
    qDebug().noquote() << "onFromWeb" << summarizeUiMessage(routed);

    if (handleAgentOperation(op, isShell, message, routed)) return;
    if (op == QLatin1String("micTest") && micTest_) {
        handleMicTest(routed);
        return;
    }

    // The picker's page was replaced since the last device-list change was sent (navigating drops
    // what was queued for the old page), so a picker that comes up always gets the list.
    if (op == QLatin1String("uiReady") && isShell && mode_ == ShellMode) pushDeviceList(QStringLiteral("ui/ready"));

    const quint64 sentBefore = messagesSent_;
    if (pluginManager_ && !deviceId.isEmpty()) {
        if (deviceId == shellDeviceId()) {
            if (pluginManager_->handleVirtualMessage(QStringLiteral("Shell"), deviceId, routed)) {
                qDebug().noquote() << "onFromWeb handled by Shell plugin op=" << op;
                return;
            }
        } else if (pluginManager_->handleMessage(deviceId, routed)) {
            qDebug().noquote() << "onFromWeb handled by device plugin deviceId=" << deviceId << "op=" << op;
            return;
        }
    }
    qInfo().noquote() << QStringLiteral("[PLUGIN HOST] unhandled message ignored after plugin path page=%1 op=%2").arg(page, op);
    // "uiReady" is the agent's own and needs no plug-in. A plug-in that turned the message down
    // after answering it (a failed "set", say) has told the page already. One that said nothing
    // may not know the operation or may have refused a known one (a "set" without a path): the
    // page hears that nothing handled it, which holds for both.
    if (op != QLatin1String("uiReady") && messagesSent_ == sentBefore)
        refuseMessage(page, op, message, QStringLiteral("not handled: %1").arg(op));
}

// A page that asked (with a requestId) hears why nothing happened; one that did not ask only
// leaves a warning in the log.
void DeviceUiModule::refuseMessage(const QString& page, const QString& op, const QJsonObject& message,
                                   const QString& error) {
    const QString requestId = message.value("requestId").toString().trimmed();
    if (requestId.isEmpty()) {
        qWarning().noquote() << QStringLiteral("page message refused page=%1 op=%2 error=%3").arg(page, op, error);
        return;
    }
    QJsonObject reply{{"op", "error"}, {"requestOp", op}, {"requestId", requestId}, {"ok", false}, {"error", error}};
    if (!page.isEmpty()) reply.insert("page", page);
    pushToWeb(reply);
}

bool DeviceUiModule::handleAgentOperation(const QString& op, bool isShell, const QJsonObject& message,
                                          const QJsonObject& routed) {
    if (op == QLatin1String("openExternalUrl")) {
        // Only web addresses leave through the desktop's URL handler: a page must not make the
        // agent open local files, launchers or other protocol handlers.
        const QString text = message.value("url").toString().trimmed();
        if (text.isEmpty()) return true;
        const QUrl url = QUrl::fromUserInput(text);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
            url.host().isEmpty()) {
            refuseMessage(message.value("page").toString().trimmed().toLower(), op, message,
                          QStringLiteral("only http and https addresses can be opened"));
            return true;
        }
        urlOpener_(url);
        return true;
    }
    if (isShell && op == QLatin1String("renameDevice")) {
        pushToWeb(handleRenameDevice(routed));
        pushDeviceList(QStringLiteral("device/rename"));
        return true;
    }
    if (isShell && op == QLatin1String("openDiagnosticsFolder")) {
        // The page names no path: the agent shows the folder its bundles are saved in, and only that.
        const QString page = message.value("page").toString().trimmed().toLower();
        const QString folder = QDir(roots::qt::roamingProductDir()).absoluteFilePath(QStringLiteral("diagnostics"));
        if (!QFileInfo(folder).isDir()) {
            refuseMessage(page, op, message, QStringLiteral("no diagnostics have been exported yet"));
            return true;
        }
        if (!urlOpener_(QUrl::fromLocalFile(folder))) {
            refuseMessage(page, op, message, QStringLiteral("the desktop could not open the folder"));
            return true;
        }
        QJsonObject reply{{"op", "diagnosticsFolderOpened"}, {"page", "shell"}, {"ok", true}, {"path", folder}};
        const QString requestId = message.value("requestId").toString().trimmed();
        if (!requestId.isEmpty()) reply.insert("requestId", requestId);
        pushToWeb(reply);
        return true;
    }
    if (isShell && op == QLatin1String("exportDiagnostics")) {
        const QString requestId = message.value("requestId").toString().trimmed();
        const auto reply = [this, requestId](QJsonObject bundle) {
            bundle.insert("op", "diagnosticsBundle");
            bundle.insert("page", "shell");
            if (!requestId.isEmpty()) bundle.insert("requestId", requestId);
            pushToWeb(bundle);
        };
        // Making a bundle takes seconds; the page gets its reply when it is ready.
        if (systemServices_) systemServices_->requestDiagnosticsBundle(reply);
        else reply({{"ok", false}, {"error", "System services are not available."}});
        return true;
    }
    return false;
}

void DeviceUiModule::handleMicTest(const QJsonObject& routed) {
    const QString deviceKey = routed.value("deviceKey").toString().trimmed();
    const QString endpointId = routed.value("endpointId").toString();
    const QString action = routed.value("action").toString().trimmed();
    const QString requestId = routed.value("requestId").toString().trimmed();
    QJsonObject reply;
    if (action == QLatin1String("start")) {
        // A device whose effect is known not to run cannot record: say why instead of waiting
        // for the poll time-out.
        const QJsonObject health =
            deviceHealthEntry(healthByDeviceId_, routed.value("deviceId").toString().trimmed(), orderClockMs());
        if (!health.isEmpty() && !health.value("processingReady").toBool())
            reply = {{"ok", false}, {"error", deviceHealthSentence(health)}, {"reason", health.value("reason")}, {"health", health}};
        else
            reply = micTest_->start(deviceKey, endpointId, routed.value("durationMs").toInt(15000));
    }
    else if (action == QLatin1String("stop"))
        reply = micTest_->stop(deviceKey, endpointId);
    else if (action == QLatin1String("render"))
        reply = micTest_->requestRender(deviceKey, endpointId, routed.value("captureId").toString().trimmed());
    else
        reply = {{"ok", false}, {"error", "unknown micTest action"}};
    reply.insert("op", "micTest");
    reply.insert("event", "ack");
    reply.insert("action", action);
    if (!requestId.isEmpty()) reply.insert("requestId", requestId);
    pushToWeb(reply);
}

void DeviceUiModule::pushToWeb(const QJsonObject& message) {
    QJsonObject out = message;
    const QString op = out.value("op").toString().trimmed();
    const QString page = out.value("page").toString().trimmed().toLower();

    if (op == QLatin1String("shellState") && page == QLatin1String("shell")) {
        QJsonObject state = out.value("state").toObject();
        const QString programDir = config_.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : config_.appDir;
        const RuntimeManifest manifest = loadRuntimeManifest(QDir(programDir).absolutePath());
        const QString version = manifest.appVersion.trimmed();
        if (!version.isEmpty()) state.insert("appVersion", version);
        out.insert("state", state);
    }
    if (op == QLatin1String("activeDevice")) {
        QJsonObject device = out.value("device").toObject();
        const QString id = device.value("deviceId").toString().trimmed();
        if (!id.isEmpty()) {
            // The registry's identity first, so a device the last scan no longer lists still
            // carries its registered id and names.
            const QJsonObject identity = registryIdentityForDevice(id);
            for (auto it = identity.begin(); it != identity.end(); ++it) device.insert(it.key(), it.value());
            if (!identity.isEmpty()) out.insert("device", device);
            for (const QJsonValue& entry : deviceListJson()) {
                const QJsonObject listed = entry.toObject();
                if (listed.value("deviceId").toString().trimmed() != id) continue;
                for (auto it = listed.begin(); it != listed.end(); ++it) device.insert(it.key(), it.value());
                out.insert("device", device);
                break;
            }
            const auto text = [&](const char* key) {
                const QJsonValue value = device.value(QLatin1String(key));
                return value.isString() ? value.toString() : QStringLiteral("-");
            };
            qInfo().noquote() << QStringLiteral("[DEVICE-IDENTITY] activeDevice deviceId=%1 registeredDeviceId=%2 displayName=%3 userDefinedDeviceName=%4 systemDisplayName=%5")
                                     .arg(id, text("registeredDeviceId"), text("displayName"),
                                          text("userDefinedDeviceName"), text("systemDisplayName"));
        }
    }
    if (allowThrottledLog(QStringLiteral("pushToWeb:") + (op.isEmpty() ? QStringLiteral("-") : op), 2000, wallMs_()))
        qDebug().noquote() << "pushToWeb" << summarizeUiMessage(out);
    ++messagesSent_;
    if (transport_) transport_->send(out);
}

void DeviceUiModule::pushDeviceList(const QString& source) {
    if (!transport_) return;
    const QJsonArray list = deviceListJson();
    QJsonObject devicesMessage{{"op", "deviceList"}, {"page", "shell"}, {"devices", list}};
    if (!source.isEmpty()) devicesMessage.insert("source", source);
    pushToWeb(devicesMessage);

    QJsonObject device;
    if (!currentDeviceId_.isEmpty() && scannedDevice(currentDeviceId_)) {
        for (const QJsonValue& entry : list)
            if (entry.toObject().value("deviceId").toString() == currentDeviceId_) {
                device = entry.toObject();
                break;
            }
    }
    QJsonObject active{{"op", "activeDevice"}, {"page", "shell"}, {"device", device}};
    if (!source.isEmpty()) active.insert("source", source);
    pushToWeb(active);
}

}  // namespace kavo::device
