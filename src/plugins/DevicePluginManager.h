#pragma once
// The agent's plug-in host: reads the manifest of every folder under the plug-in root, loads the
// libraries through Qt's plug-in loader and forwards device operations to the one runtime of each
// plug-in, for real devices (by device id, from the last scan) and virtual ones (by plug-in id).

#include "plugins/DevicePluginContract.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace kavo {

class DevicePluginManager : public QObject {
    Q_OBJECT

public:
    explicit DevicePluginManager(QObject* parent = nullptr);
    ~DevicePluginManager() override;

    // Loading (true when at least one plug-in loaded).
    bool initialize(const QString& pluginRoot, const QString& httpRoot, const QUrl& baseUrl);
    bool loadManifestFile(const QString& manifestPath, const QString& httpRoot, const QUrl& baseUrl,
                          DevicePluginMetadata* out) const;
    QString toHttpUrl(const QString& uiFile, const QString& httpRoot, const QUrl& baseUrl) const;
    bool pluginMetadata(const QString& pluginId, DevicePluginMetadata* out);

    // Host and runtimes.
    void setHost(IDevicePluginHost* host);
    IDeviceRuntime* ensureRuntime(const QString& pluginId);

    // Device list.
    void updateLogicalDevices(const QList<LogicalDevice>& devices);
    QList<KnownDeviceUiMap> knownDeviceUiMaps() const;

    // Forwarding by device id (the device of the last list).
    bool handleMessage(const QString& deviceId, const QJsonObject& message);
    bool onDeviceActivated(const QString& deviceId);
    bool buildStatePayload(const QString& deviceId, const QJsonObject& root, QJsonObject* out);
    bool setCacheValue(const QString& deviceId, const QString& path, const QJsonValue& value,
                       const QString& target, const QJsonObject& current, QJsonObject* out,
                       QString* source);
    bool normalizeCacheRoot(const QString& deviceId, const QJsonObject& current,
                            const QJsonObject& defaults, QJsonObject* out) const;
    bool prepareCacheForStorage(const QString& deviceId, const QJsonObject& current,
                                QJsonObject* out) const;

    // Forwarding to a plug-in's virtual device (the pseudo device "__shell__" of "Shell").
    bool handleVirtualMessage(const QString& pluginId, const QString& deviceId,
                              const QJsonObject& message);
    bool buildVirtualStatePayload(const QString& pluginId, const QString& deviceId,
                                  const QJsonObject& root, QJsonObject* out);
    bool setVirtualCacheValue(const QString& pluginId, const QString& deviceId, const QString& path,
                              const QJsonValue& value, const QString& target,
                              const QJsonObject& current, QJsonObject* out, QString* source);
    bool normalizeVirtualCacheRoot(const QString& pluginId, const QString& deviceId,
                                   const QJsonObject& current, const QJsonObject& defaults,
                                   QJsonObject* out);
    bool prepareVirtualCacheForStorage(const QString& pluginId, const QString& deviceId,
                                       const QJsonObject& current, QJsonObject* out);

    LogicalDevice makeVirtualDevice(const PluginRecord& record, const QString& deviceId) const;

private:
    void unloadAll();
    int recordIndex(const QString& pluginId) const;      // -1 when no plug-in has the id
    // A copy, so a runtime that calls back and changes the device table keeps a valid device.
    std::optional<LogicalDevice> findDevice(const QString& deviceId) const;
    IDeviceRuntime* existingRuntime(const QString& pluginId) const;
    // The record index for a virtual-device call; -1 for a blank id or an unknown plug-in.
    int virtualRecordIndex(const QString& pluginId, const QString& deviceId) const;

    IDevicePluginHost* host = nullptr;
    QString pluginRoot;
    QString httpRoot;
    QUrl baseUrl;
    QList<PluginRecord> records;
    QHash<QString, int> pluginIndexById;
    QHash<QString, LogicalDevice> devicesById;
    QString deviceListSignature;
};

// The running build's architecture name as manifests spell it: "x64", "arm64" or as given.
QString normalizeArch(QString arch);
// The form in which log lines show a path: relative to `root`, or only the file name when the
// path lies outside it.
QString relativeDisplayPath(const QString& root, const QString& path);
// The short form of a page message in the forwarding log lines.
QString messageLogSummary(const QJsonObject& message);
// A "vid"/"pid" text as an unsigned 16-bit number with automatic base ("0x" hex, leading 0 octal).
bool parseUsbIdText(const QString& text, quint16* out);

}  // namespace kavo
