/*
 * Turns page messages into host calls and answers the host's cache slots through the document
 * functions. The runtime stores only the host pointer; the document itself stays with the host and
 * is fetched anew for each edit or push. A set operation runs in a fixed order: compute the
 * changed document, hand it to the host, acknowledge, then push the new state.
 */
#include "plugins/shell/ShellRuntime.h"

#include "plugins/shell/ShellDocument.h"

namespace kavo::shell {

namespace {

// A member of the message, else of its "args" object, as trimmed text.
QString messageText(const QJsonObject& message, const QString& key) {
    const QString direct = message.value(key).toString().trimmed();
    return direct.isEmpty() ? message.value("args").toObject().value(key).toString().trimmed() : direct;
}

// Presence decides here, not content: a top-level false, 0 or null is taken as the value, while
// messageText passes over an empty text.
QJsonValue messageValue(const QJsonObject& message, const QString& key) {
    return message.contains(key) ? message.value(key) : message.value("args").toObject().value(key);
}

}  // namespace

// Has to come before any message is handled, since handleMessage refuses everything without a
// host.
void ShellRuntime::attachHost(IDevicePluginHost* host) {
    host_ = host;
}

// The pseudo device is never activated, and the shell answers no route probes.
void ShellRuntime::onDeviceActivated(const LogicalDevice&) {}
bool ShellRuntime::routeSet(const LogicalDevice&, const QString&, const QJsonValue&) { return false; }
bool ShellRuntime::routeGet(const LogicalDevice&, const QString&) { return false; }

bool ShellRuntime::handleMessage(const LogicalDevice& device, const QJsonObject& message) {
    // The only null check for the host: handleSet and pushState use the pointer unchecked and are
    // reached only through here.
    if (!host_)
        return false;
    const QString op = message.value("op").toString().trimmed();
    if (op == QLatin1String("uiReady") || op == QLatin1String("getState") ||
        op == QLatin1String("syncState")) {
        // The operation's name travels along as the "source" of the pushed state.
        pushState(device, op);
        return true;
    }
    if (op == QLatin1String("set"))
        return handleSet(device, message);
    if (op == QLatin1String("openShell")) {
        host_->switchToShellMode();
        return true;
    }
    if (op == QLatin1String("openDevice")) {
        // The message's own "deviceId" names the shell; the picked device travels in "args".
        QString target = message.value("args").toObject().value("deviceId").toString().trimmed();
        if (target.isEmpty())
            target = message.value("targetDeviceId").toString().trimmed();
        if (target.isEmpty())
            return false;
        host_->switchToDeviceMode(target);
        return true;
    }
    if (op == QLatin1String("runUpdater")) {
        // Installing starts the updater with elevation, so the shell page must ask for it by
        // name; a request without a mode only checks.
        QString mode = messageText(message, "mode").toLower();
        // Set after lower-casing, so "Check" and a missing mode both end as "check".
        if (mode.isEmpty())
            mode = QStringLiteral("check");
        host_->runUpdaterFromUi(messageText(message, "componentId"), mode,
                                message.value("requestId").toString().trimmed(), "shell", false);
        return true;
    }
    return false;
}

// Answers the page in either case; the return value says whether the write was accepted, not
// whether a reply was sent.
bool ShellRuntime::handleSet(const LogicalDevice& device, const QJsonObject& message) {
    const QString path = messageText(message, "path");
    const QString requestId = message.value("requestId").toString().trimmed();
    QJsonObject changed;
    QString error;
    // An empty path stops the evaluation before setShellValue runs, so error stays empty and the
    // acknowledgement supplies its own text.
    const bool ok = !path.isEmpty() &&
                    shell::setShellValue(host_->cacheRoot(device.deviceId), path,
                                         messageValue(message, "value"), &changed, &error);
    QJsonObject ack{{"op", "setAck"}, {"page", "shell"}, {"deviceId", device.deviceId},
                    {"path", path}, {"ok", ok}};
    // Echoed only when the page sent one, so a request without an id gets an acknowledgement
    // without the member.
    if (!requestId.isEmpty())
        ack.insert("requestId", requestId);
    if (!ok)
        ack.insert("error", path.isEmpty() ? QStringLiteral("path missing") : error);
    // Must precede pushState, which reads the document back from the host and would otherwise send
    // the old values.
    if (ok)
        host_->replaceCacheRoot(device.deviceId, changed, true);
    host_->pushToWeb(ack);
    if (ok)
        pushState(device, "shell/set");
    return ok;
}

// Sends a normalised copy made for the page; the host's own document is not altered by a push.
void ShellRuntime::pushState(const LogicalDevice& device, const QString& source) {
    host_->pushToWeb({{"op", "shellState"},
                      {"page", "shell"},
                      {"deviceId", device.deviceId},
                      {"source", source},
                      {"state", shell::shellStatePayload(host_->cacheRoot(device.deviceId))}});
}

QJsonObject ShellRuntime::buildStatePayload(const LogicalDevice&, const QJsonObject& root) {
    return shell::shellStatePayload(root);
}

bool ShellRuntime::setCacheValue(const LogicalDevice&, const QString& path, const QJsonValue& value,
                                 const QString&, const QJsonObject& current, QJsonObject* out,
                                 QString* source) {
    // The reason for a refusal is dropped here, as this slot has no parameter to carry it.
    if (!out || !shell::setShellValue(current, path, value, out, nullptr))
        return false;
    if (source)
        *source = QStringLiteral("shell") + path;
    return true;
}

bool ShellRuntime::getCacheValue(const LogicalDevice&, const QString& path, const QJsonObject& root,
                                 QJsonValue* out) {
    // Reads the root as passed in, without normalising, so a member that is missing there gives
    // false and not its default.
    return out && shell::shellValueAt(root, path, out);
}

bool ShellRuntime::normalizeCacheRoot(const LogicalDevice&, const QJsonObject& current,
                                      const QJsonObject& defaults, QJsonObject* out) {
    if (!out)
        return false;
    *out = shell::normalizeShellDocument(current, defaults);
    return true;
}

bool ShellRuntime::prepareCacheForStorage(const LogicalDevice&, const QJsonObject& current,
                                          QJsonObject* out) {
    if (!out)
        return false;
    *out = shell::shellStorageForm(current);
    return true;
}

}  // namespace kavo::shell
