// A device plug-in for tests, built as its own library like a real one. Its runtimes write every
// slot call into a journal that the test reads through kavoRecordingTake(), and on the page
// message "callHost" the runtime calls every host slot, so the test sees what crosses the
// library boundary in both directions.

#include "plugins/DevicePluginContract.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>

using namespace kavo;

namespace {

// Journal shared by the runtimes and the plug-in object of this library. Entries are appended in
// call order, and kavoRecordingTake() empties it, so a take returns what happened since the
// previous one. Access is unguarded: slot calls and takes must not overlap on different threads.
QJsonArray journal;
// Raised before use, so the first runtime is number 1. A take does not reset it, which keeps
// entries of an old and a new runtime apart.
int runtimeSerial = 0;
// How many of the coming createRuntime() calls still have to return null.
int failingCreates = 0;

// Starts from a copy of extra and inserts the fixed keys afterwards, so on a name clash the fixed
// key replaces the one from extra.
void record(int runtime, const QString& call, const LogicalDevice* device = nullptr,
            const QJsonObject& extra = {}) {
    QJsonObject entry = extra;
    entry.insert("runtime", runtime);
    entry.insert("call", call);
    // Without a device these keys are absent, not empty, so a test can tell a call that had no
    // device from one whose device has blank fields.
    if (device) {
        entry.insert("deviceId", device->deviceId);
        entry.insert("endpointId", device->endpointId);
        entry.insert("model", device->model);
        entry.insert("pluginId", device->pluginId);
        entry.insert("deviceKey", device->deviceKey);
        entry.insert("uiUrl", device->uiUrl);
        entry.insert("defaultConfigPath", device->defaultConfigPath);
        entry.insert("capabilities", QJsonArray::fromStringList(device->capabilities));
        entry.insert("vid", device->vid);
        entry.insert("pid", device->pid);
        entry.insert("problemCode", device->problemCode);
        entry.insert("hasCdc", device->hasCdc);
        entry.insert("comPort", device->comPort);
    }
    journal.append(entry);
}

class RecordingRuntime final : public IDeviceRuntime {
public:
    // serial_ is set in the initialiser list, before the body runs, so the "create" entry already
    // carries the new number.
    RecordingRuntime() : serial_(++runtimeSerial) { record(serial_, "create"); }
    ~RecordingRuntime() override { record(serial_, "destroy"); }

    // The pointer is kept without taking ownership. Null is accepted and shows up as hasHost
    // false; from then on "callHost" messages are not acted on.
    void attachHost(IDevicePluginHost* host) override {
        host_ = host;
        record(serial_, "attachHost", nullptr, {{"hasHost", host != nullptr}});
    }
    void onDeviceActivated(const LogicalDevice& device) override {
        record(serial_, "onDeviceActivated", &device);
    }
    bool routeSet(const LogicalDevice& device, const QString&, const QJsonValue&) override {
        record(serial_, "routeSet", &device);
        return false;
    }
    bool routeGet(const LogicalDevice& device, const QString&) override {
        record(serial_, "routeGet", &device);
        return false;
    }
    // The entry is written before acting on the message, so it precedes whatever the host calls
    // back into this runtime. With no host attached, "callHost" falls through to the last
    // comparison and returns false, like an unknown op.
    bool handleMessage(const LogicalDevice& device, const QJsonObject& message) override {
        record(serial_, "handleMessage", &device, {{"message", message}});
        if (message.value("op").toString() == "callHost" && host_) {
            callEveryHostSlot(device);
            return true;
        }
        return message.value("op").toString() == "handled";
    }
    // The payload is whatever the document carries under "payload", so tests choose empty or not.
    QJsonObject buildStatePayload(const LogicalDevice& device, const QJsonObject& root) override {
        record(serial_, "buildStatePayload", &device, {{"root", root}});
        // A missing "payload", or one that is not an object, yields an empty object.
        return root.value("payload").toObject();
    }
    // Edits a copy of current and writes it to out on success; a refusal leaves out and source
    // untouched. out must not be null, while source may be.
    bool setCacheValue(const LogicalDevice& device, const QString& path, const QJsonValue& value,
                       const QString& target, const QJsonObject& current, QJsonObject* out,
                       QString* source) override {
        record(serial_, "setCacheValue", &device,
               {{"path", path}, {"value", value}, {"target", target}, {"current", current}});
        if (path == "/refuse")
            return false;
        QJsonObject changed = current;
        // Drops the first character and uses the rest as one top-level key: "/gain" sets "gain",
        // and "/a/b" sets a single key "a/b" instead of a nested object.
        changed.insert(path.mid(1), value);
        *out = changed;
        if (source)
            *source = "recording" + path;
        return true;
    }
    bool getCacheValue(const LogicalDevice& device, const QString&, const QJsonObject&,
                       QJsonValue*) override {
        record(serial_, "getCacheValue", &device);
        return false;
    }
    bool normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current,
                            const QJsonObject& defaults, QJsonObject* out) override {
        record(serial_, "normalizeCacheRoot", &device, {{"current", current}, {"defaults", defaults}});
        // Defaults go in first so that current wins on equal keys. The merge is one level deep: an
        // object in current replaces the default object of that name as a whole.
        QJsonObject merged = defaults;
        for (auto it = current.begin(); it != current.end(); ++it)
            merged.insert(it.key(), it.value());
        *out = merged;
        return true;
    }
    bool prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current,
                                QJsonObject* out) override {
        record(serial_, "prepareCacheForStorage", &device, {{"current", current}});
        // The removal works on a copy, so the journal entry above still shows the deviceId that
        // came in.
        QJsonObject stored = current;
        stored.remove("deviceId");
        *out = stored;
        return true;
    }

private:
    // Calls slots 1 to 13 in order with values the test knows, then reports what the three
    // value-returning slots answered through one more pushToWeb.
    void callEveryHostSlot(const LogicalDevice& device) {
        const QString id = device.deviceId;
        host_->pushToWeb({{"op", "hello"}, {"n", 1}});
        host_->emitEvent(id, "plugin", "runtimeActivated", {{"k", "v"}});
        host_->applyDelta(id, "apo", "/p/q", QJsonValue(-18));
        host_->forwardRouteSet(id, "/profiles/A/compressor/threshold_db", QJsonValue(-18.5), "apo",
                               "{0.0.1.00000000}.{ABC}");
        host_->forwardRouteGet(id, "/apo/x", "EP");
        // Read before replaceCacheRoot(), so the root reported at the end is the one from before
        // the replacement.
        const QJsonObject root = host_->cacheRoot(id);
        host_->replaceCacheRoot(id, {{"rev", 7}}, true);
        host_->pushDeviceState(id, "plugin/set");
        const QJsonArray health = host_->deviceHealth();
        const QString current = host_->currentDeviceId();
        host_->switchToShellMode();
        host_->switchToDeviceMode(id);
        host_->runUpdaterFromUi("comp", "check", "req-1", "recording", true);
        host_->pushToWeb({{"op", "hostResults"},
                          {"cacheRoot", root},
                          {"deviceHealth", health},
                          {"currentDeviceId", current}});
    }

    int serial_;
    IDevicePluginHost* host_ = nullptr;
};

}  // namespace

// Q_INTERFACES is what lets qobject_cast find IDevicePlugin on the root object; the metadata IID
// alone does not.
class RecordingDevicePlugin : public QObject, public IDevicePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KAVO_DEVICE_PLUGIN_IID)
    Q_INTERFACES(kavo::IDevicePlugin)

public:
    ~RecordingDevicePlugin() override { journal.append(QJsonObject{{"call", "pluginDestroyed"}}); }

    DevicePluginMetadata metadata() override {
        DevicePluginMetadata m;
        m.id = "Recording";
        m.name = "Recording";
        return m;
    }
    IDeviceRuntime* createRuntime() override {
        // A failed create constructs no runtime and so uses up no serial. With a count of 2, two
        // calls return null and the third returns a runtime with the next number.
        if (failingCreates > 0) {
            --failingCreates;
            journal.append(QJsonObject{{"call", "createFailed"}});
            return nullptr;
        }
        return new RecordingRuntime;
    }
};

// Test hooks, found with dlsym in the loaded library.
extern "C" Q_DECL_EXPORT const char* kavoRecordingTake() {
    // Static, so the returned pointer outlives the call. The next take overwrites the text, so a
    // caller has to copy it first. An empty journal gives "[]".
    static QByteArray text;
    text = QJsonDocument(journal).toJson(QJsonDocument::Compact);
    journal = QJsonArray();
    return text.constData();
}

// Sets the count rather than adding to it; 0 cancels failures still outstanding.
extern "C" Q_DECL_EXPORT void kavoRecordingFailCreates(int count) {
    failingCreates = count;
}

#include "RecordingPlugin.moc"
