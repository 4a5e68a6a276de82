/*
 * Implements the plug-in host interface for tests, with no device, page or real cache behind it.
 * Every override first appends its name and arguments to one shared call log. The two cache
 * methods then read or write an in-memory map of documents, and the two push methods then run a
 * hook if the test has set one. Tests fill the documents and hooks beforehand, let the runtime
 * call the host, and inspect the log afterwards.
 */
#pragma once
// A host that records every call a plug-in runtime makes and serves documents from memory.

#include "plugins/DevicePluginContract.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class RecordingHost : public kavo::IDevicePluginHost {
public:
    struct Call {
        QString slot;
        QJsonObject args;
    };

    QMap<QString, QJsonObject> documents;
    QList<Call> calls;
    // Optional hooks, for tests that put a real page behind the host.
    std::function<void(const QJsonObject&)> onPushToWeb;
    std::function<void(const QString& deviceId, const QString& source)> onPushDeviceState;

    // Keeps call order and repeats, so a test can compare a whole sequence; plain reads such as
    // cacheRoot appear in it too.
    QStringList slotNames() const {
        QStringList out;
        for (const Call& c : calls) out << c.slot;
        return out;
    }

    void pushToWeb(const QJsonObject& message) override {
        record("pushToWeb", {{"message", message}});
        // The call is logged before the hook runs, so calls that the hook makes on this host land
        // after it in the log.
        if (onPushToWeb) onPushToWeb(message);
    }
    void emitEvent(const QString& deviceId, const QString& target, const QString& name,
                   const QJsonObject& payload) override {
        record("emitEvent", {{"deviceId", deviceId}, {"target", target}, {"name", name}, {"payload", payload}});
    }
    // Only logged: the stored document stays as it was, so a later cacheRoot does not show the
    // delta.
    void applyDelta(const QString& deviceId, const QString& target, const QString& path, const QJsonValue& value) override {
        record("applyDelta", {{"deviceId", deviceId}, {"target", target}, {"path", path}, {"value", value}});
    }
    void forwardRouteSet(const QString& deviceId, const QString& path, const QJsonValue& value, const QString& target,
                         const QString& endpointId) override {
        record("forwardRouteSet", {{"deviceId", deviceId}, {"path", path}, {"value", value}, {"target", target},
                                   {"endpointId", endpointId}});
    }
    void forwardRouteGet(const QString& deviceId, const QString& path, const QString& endpointId) override {
        record("forwardRouteGet", {{"deviceId", deviceId}, {"path", path}, {"endpointId", endpointId}});
    }
    QJsonObject cacheRoot(const QString& deviceId) override {
        record("cacheRoot", {{"deviceId", deviceId}});
        // An unknown device yields an empty object, and the lookup adds no entry to the map.
        return documents.value(deviceId);
    }
    void replaceCacheRoot(const QString& deviceId, const QJsonObject& root, bool bumpRevision) override {
        record("replaceCacheRoot", {{"deviceId", deviceId}, {"root", root}, {"bumpRevision", bumpRevision}});
        QJsonObject stored = root;
        // The new revision counts from the stored document, not from the incoming root, whose own
        // rev is overwritten: a stored 4 gives 5, and a device with no document or no rev gives 0
        // + 1 = 1. Without the bump, root is stored as passed.
        if (bumpRevision) stored.insert("rev", documents.value(deviceId).value("rev").toInteger() + 1);
        documents.insert(deviceId, stored);
    }
    void pushDeviceState(const QString& deviceId, const QString& source) override {
        record("pushDeviceState", {{"deviceId", deviceId}, {"source", source}});
        if (onPushDeviceState) onPushDeviceState(deviceId, source);
    }
    QJsonArray deviceHealth() override {
        record("deviceHealth", {});
        return {};
    }
    QString currentDeviceId() override {
        record("currentDeviceId", {});
        return {};
    }
    void switchToShellMode() override { record("switchToShellMode", {}); }
    void switchToDeviceMode(const QString& deviceId) override { record("switchToDeviceMode", {{"deviceId", deviceId}}); }
    void runUpdaterFromUi(const QString& componentId, const QString& mode, const QString& requestId, const QString& page,
                          bool background) override {
        record("runUpdaterFromUi", {{"componentId", componentId}, {"mode", mode}, {"requestId", requestId},
                                    {"page", page}, {"background", background}});
    }

private:
    void record(const char* slot, const QJsonObject& args) { calls.append({QString::fromLatin1(slot), args}); }
};
