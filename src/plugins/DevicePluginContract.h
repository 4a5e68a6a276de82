#pragma once
// The contract between KavoAgent (the host) and every device plug-in library, which is built
// separately from the agent. The order of the virtual operations of IDevicePlugin, IDeviceRuntime
// and IDevicePluginHost is part of the binary contract: never reorder, insert or remove one, not
// even an operation that nobody calls, or every slot behind it moves.

#include "device/LogicalDevice.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtPlugin>

class QPluginLoader;

// The only text the host passes to a plug-in's cast; compared exactly.
#define KAVO_DEVICE_PLUGIN_IID "com.kavostudio.deviceplugin/1.0"

namespace kavo {

inline constexpr char kDevicePluginIid[] = KAVO_DEVICE_PLUGIN_IID;

struct VidPidPair {
    quint16 vid = 0;
    quint16 pid = 0;
};

// A loaded plug-in as the host describes it from its manifest.
struct DevicePluginMetadata {
    QString id;                  // trimmed; the key lookups use (case-sensitive)
    QString name;                // becomes the model name of the plug-in's devices
    QString version;
    QString deviceKey;           // the id when the manifest gives none
    QString manifestPath;        // absolute
    QString pluginDir;           // absolute
    QString uiEntryPath;         // absolute, cleaned
    QString defaultConfigPath;   // absolute, cleaned
    QString uiUrl;               // the entry's URL on the agent's HTTP server
    QString backendLibraryPath;  // absolute, cleaned
    QStringList capabilities;    // trimmed, non-empty, unique, first-seen order
    QList<VidPidPair> vidpids;   // manifest order
};

class IDevicePluginHost;

// One runtime per plug-in serves all its devices and its virtual device: every call carries the
// device it is about. Input documents are never changed by the callee; the host never passes a
// null `out`.
class IDeviceRuntime {
public:
    virtual ~IDeviceRuntime() = default;                                                   // 0
    virtual void attachHost(IDevicePluginHost* host) = 0;                                   // 1
    virtual void onDeviceActivated(const LogicalDevice& device) = 0;                        // 2
    virtual bool routeSet(const LogicalDevice& device, const QString& path,
                          const QJsonValue& value) = 0;                                     // 3
    virtual bool routeGet(const LogicalDevice& device, const QString& path) = 0;            // 4
    virtual bool handleMessage(const LogicalDevice& device, const QJsonObject& message) = 0;  // 5
    virtual QJsonObject buildStatePayload(const LogicalDevice& device,
                                          const QJsonObject& root) = 0;                     // 6
    virtual bool setCacheValue(const LogicalDevice& device, const QString& path,
                               const QJsonValue& value, const QString& target,
                               const QJsonObject& current, QJsonObject* out,
                               QString* source) = 0;                                        // 7
    virtual bool getCacheValue(const LogicalDevice& device, const QString& path,
                               const QJsonObject& root, QJsonValue* out) = 0;               // 8
    virtual bool normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current,
                                    const QJsonObject& defaults, QJsonObject* out) = 0;     // 9
    virtual bool prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current,
                                        QJsonObject* out) = 0;                              // 10
};

// The factory a plug-in library exposes as its Qt plug-in root object (QObject first base,
// IDevicePlugin second). The root object belongs to Qt's plug-in loader.
class IDevicePlugin {
public:
    virtual ~IDevicePlugin() = default;                  // 0
    virtual DevicePluginMetadata metadata() = 0;         // 1: the host describes plug-ins from manifests
    virtual IDeviceRuntime* createRuntime() = 0;         // 2: no host attached; the caller owns it
};

// Through this a runtime calls back into the agent, synchronously and possibly from inside any of
// its own slots. All calls happen on the agent's GUI thread.
class IDevicePluginHost {
public:
    virtual ~IDevicePluginHost() = default;                                                 // 0
    virtual void pushToWeb(const QJsonObject& message) = 0;                                 // 1
    virtual void emitEvent(const QString& deviceId, const QString& target, const QString& name,
                           const QJsonObject& payload) = 0;                                 // 2
    virtual void applyDelta(const QString& deviceId, const QString& target, const QString& path,
                            const QJsonValue& value) = 0;                                   // 3
    virtual void forwardRouteSet(const QString& deviceId, const QString& path,
                                 const QJsonValue& value, const QString& target,
                                 const QString& endpointId) = 0;                            // 4
    virtual void forwardRouteGet(const QString& deviceId, const QString& path,
                                 const QString& endpointId) = 0;                            // 5
    virtual QJsonObject cacheRoot(const QString& deviceId) = 0;                             // 6
    virtual void replaceCacheRoot(const QString& deviceId, const QJsonObject& root,
                                  bool bumpRevision) = 0;                                   // 7
    virtual void pushDeviceState(const QString& deviceId, const QString& source) = 0;       // 8
    virtual QJsonArray deviceHealth() = 0;                                                  // 9
    virtual QString currentDeviceId() = 0;                                                  // 10
    virtual void switchToShellMode() = 0;                                                   // 11
    virtual void switchToDeviceMode(const QString& deviceId) = 0;                           // 12
    virtual void runUpdaterFromUi(const QString& componentId, const QString& mode,
                                  const QString& requestId, const QString& page,
                                  bool background) = 0;                                     // 13
};

// The host's record of one loaded plug-in. The manager that keeps it deletes the runtime before
// it unloads and deletes the loader; the plug-in object is never deleted by the host.
struct PluginRecord {
    DevicePluginMetadata metadata;
    QPluginLoader* loader = nullptr;     // owned
    IDevicePlugin* plugin = nullptr;     // not owned
    IDeviceRuntime* runtime = nullptr;   // owned; null until first needed
};

}  // namespace kavo

Q_DECLARE_INTERFACE(kavo::IDevicePlugin, KAVO_DEVICE_PLUGIN_IID)
