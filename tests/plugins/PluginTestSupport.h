#pragma once
// Shared pieces of the plug-in host tests: a program folder with a plug-in root in a temporary
// folder, the journal of the recording test plug-in and a host that records every slot call; the
// log capture comes from LogCapture.h.

#include "LogCapture.h"
#include "TempRoots.h"
#include "plugins/DevicePluginContract.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
void PrintTo(const QJsonValue& value, std::ostream* os);
void PrintTo(const QJsonObject& object, std::ostream* os);

namespace kavo::test {

// <temp>/program is the HTTP root, <temp>/program/plugins/devices the plug-in root and
// <temp>/outside a folder beside the program folder. Every plug-in folder made here gets
// ui/index.html, defaults.json, librecording.so and libclassonly.so unless a fixture brings its
// own; "@OUTSIDE@" in a fixture manifest stands for the outside folder.
class PluginFolders {
public:
    PluginFolders();
    QString programDir() const;
    QString pluginRoot() const;
    QString outsideDir() const;
    QString folder(const QString& name) const;
    QUrl baseUrl() const { return QUrl("http://127.0.0.1:8123/"); }

    // Copies tests/plugins/fixtures/<fixture> into the plug-in folder `name` (the fixture's name
    // when empty) over the common files.
    QString addFixture(const QString& fixture, const QString& name = QString());
    // A plug-in folder with the common files and this manifest.
    QString addPlugin(const QString& name, const QJsonObject& manifest);
    // A manifest that passes every check, served by the recording plug-in.
    static QJsonObject validManifest(const QString& id);

private:
    QString addCommonFiles(const QString& name);
    TempDir temp_;
};

// The recording plug-in's journal in the copy of the library that a plug-in folder holds. The
// open handle keeps that library mapped, so the journal can be read after the host unloaded it.
class RecordingJournal {
public:
    explicit RecordingJournal(const QString& libraryPath);
    ~RecordingJournal();
    bool isOpen() const { return handle_ != nullptr; }
    QJsonArray take();
    void failCreates(int count);
    // The calls of `take()` reduced to their "call" names.
    QStringList takeCalls();

private:
    void* handle_ = nullptr;
};

// A host that records every slot call as {"slot", "name", arguments...}; cacheRoot answers the
// documents given by setDocument or replaced through replaceCacheRoot.
class RecordingHost : public IDevicePluginHost {
public:
    void pushToWeb(const QJsonObject& message) override;
    void emitEvent(const QString& deviceId, const QString& target, const QString& name,
                   const QJsonObject& payload) override;
    void applyDelta(const QString& deviceId, const QString& target, const QString& path,
                    const QJsonValue& value) override;
    void forwardRouteSet(const QString& deviceId, const QString& path, const QJsonValue& value,
                         const QString& target, const QString& endpointId) override;
    void forwardRouteGet(const QString& deviceId, const QString& path,
                         const QString& endpointId) override;
    QJsonObject cacheRoot(const QString& deviceId) override;
    void replaceCacheRoot(const QString& deviceId, const QJsonObject& root,
                          bool bumpRevision) override;
    void pushDeviceState(const QString& deviceId, const QString& source) override;
    QJsonArray deviceHealth() override;
    QString currentDeviceId() override;
    void switchToShellMode() override;
    void switchToDeviceMode(const QString& deviceId) override;
    void runUpdaterFromUi(const QString& componentId, const QString& mode, const QString& requestId,
                          const QString& page, bool background) override;

    void setDocument(const QString& deviceId, const QJsonObject& root) { documents[deviceId] = root; }
    QList<QJsonObject> callsNamed(const QString& name) const;

    QList<QJsonObject> calls;
    QHash<QString, QJsonObject> documents;
    QJsonArray health{QJsonObject{{"deviceId", "H"}}};
    QString current = "CURRENT";

private:
    void add(int slot, const QString& name, QJsonObject args);
};

LogicalDevice makeDevice(const QString& deviceId, const QString& pluginId);

}  // namespace kavo::test
