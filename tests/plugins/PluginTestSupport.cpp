/*
 * Builds temporary plug-in folders on disk, reads back what a loaded recording library has noted,
 * and provides a host that logs the calls made to it. A test first fills a PluginFolders tree and
 * lets the manager load it; only then can a RecordingJournal attach to the library, by the path it
 * was loaded from. Calls in the other direction, from plug-in to host, land in
 * RecordingHost::calls in the order they arrive. Setup errors on disk mostly end the process, so
 * that a broken tree is not mistaken for a refused plug-in.
 */
#include "PluginTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <dlfcn.h>

// Lies outside the namespace below because GoogleTest looks for it in the namespace of the Qt
// type, which is the global one. A JSON document holds only an array or an object, so the value is
// wrapped and 6 prints as [6].
void PrintTo(const QJsonValue& value, std::ostream* os) {
    *os << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

void PrintTo(const QJsonObject& object, std::ostream* os) {
    *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

namespace kavo::test {

namespace {

// Creates missing parent folders and replaces an existing file. Failure to open aborts the whole
// run.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

void copyFile(const QString& from, const QString& to) {
    QDir().mkpath(QFileInfo(to).absolutePath());
    // QFile::copy() refuses to overwrite, so the old file goes first. A process that still has the
    // old library mapped keeps that file's content.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        qFatal("cannot copy %s to %s", qPrintable(from), qPrintable(to));
}

}  // namespace

// Leaves an existing but empty plug-in root, and a page and a library outside it for the cases
// that try to reach beyond their folder.
PluginFolders::PluginFolders() : temp_("kavo-plugins-") {
    QDir().mkpath(pluginRoot());
    writeFile(outsideDir() + "/outside.html", "<!doctype html><title>outside</title>\n");
    copyFile(RECORDING_PLUGIN_PATH, outsideDir() + "/librecording.so");
}

QString PluginFolders::programDir() const { return QString::fromStdString(temp_.str()) + "/program"; }
QString PluginFolders::pluginRoot() const { return programDir() + "/plugins/devices"; }
// A sibling of the program folder, so its files lie outside both the plug-in root and the HTTP
// root.
QString PluginFolders::outsideDir() const { return QString::fromStdString(temp_.str()) + "/outside"; }
QString PluginFolders::folder(const QString& name) const { return pluginRoot() + "/" + name; }

// Writes everything a valid plug-in needs except the manifest, which the callers add. Each folder
// gets its own copy of the library, so two plug-ins load as two separate libraries.
QString PluginFolders::addCommonFiles(const QString& name) {
    const QString dir = folder(name);
    writeFile(dir + "/ui/index.html", "<!doctype html><title>plugin</title>\n");
    writeFile(dir + "/defaults.json", "{\"profiles\":{}}\n");
    copyFile(RECORDING_PLUGIN_PATH, dir + "/librecording.so");
    copyFile(CLASSONLY_PLUGIN_PATH, dir + "/libclassonly.so");
    return dir;
}

// Copies a fixture over the common files, so a file with the same relative path replaces the
// common one. Without a name the folder is called after the fixture.
QString PluginFolders::addFixture(const QString& fixture, const QString& name) {
    const QString dir = addCommonFiles(name.isEmpty() ? fixture : name);
    const QString source = QStringLiteral(KAVO_PLUGIN_FIXTURES) + "/" + fixture;
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    // Also catches a misspelt fixture name, which would otherwise leave a folder without a
    // manifest.
    if (!it.hasNext())
        qFatal("fixture %s is empty", qPrintable(source));
    while (it.hasNext()) {
        const QString file = it.next();
        // Keeps the layout below the fixture: its ui/page.html lands in ui/page.html of the
        // plug-in folder.
        const QString target = dir + "/" + QDir(source).relativeFilePath(file);
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        QByteArray content = in.readAll();
        // A fixture cannot know the temporary path, so it writes this mark where an absolute path
        // to the outside folder belongs. The mark is replaced in every copied file.
        content.replace("@OUTSIDE@", outsideDir().toUtf8());
        writeFile(target, content);
    }
    return dir;
}

// Writes the manifest as given, without checking it. A second call with the same name overwrites
// the manifest and the common files but leaves other files in the folder alone.
QString PluginFolders::addPlugin(const QString& name, const QJsonObject& manifest) {
    const QString dir = addCommonFiles(name);
    writeFile(dir + "/manifest.json", QJsonDocument(manifest).toJson());
    return dir;
}

// The smallest manifest the tests build on; its paths match the files from addCommonFiles(). It
// has no capabilities, USB pairs or platform sections, so a test that needs them adds them.
QJsonObject PluginFolders::validManifest(const QString& id) {
    return QJsonObject{
        {"id", id},
        {"name", id + " Name"},
        {"version", "1.2.3"},
        {"ui", QJsonObject{{"entry", "ui/index.html"}, {"defaultConfig", "defaults.json"}}},
        {"backend", QJsonObject{{"type", "dll"}, {"library", "librecording.so"}}},
    };
}

// RTLD_NOLOAD never loads the library; it only returns a handle if this path is loaded already,
// and null otherwise. A handle obtained here keeps the library in memory until the destructor
// releases it.
RecordingJournal::RecordingJournal(const QString& libraryPath)
    : handle_(dlopen(QFile::encodeName(libraryPath).constData(), RTLD_NOW | RTLD_NOLOAD)) {}

RecordingJournal::~RecordingJournal() {
    if (handle_)
        dlclose(handle_);
}

// An unloaded library, a missing symbol and unreadable JSON all give an empty array, so an empty
// result alone does not prove that the library was attached.
QJsonArray RecordingJournal::take() {
    using Take = const char* (*)();
    auto fn = handle_ ? reinterpret_cast<Take>(dlsym(handle_, "kavoRecordingTake")) : nullptr;
    return fn ? QJsonDocument::fromJson(fn()).array() : QJsonArray();
}

// Goes through take() and keeps only the call names, so the arguments of these entries are lost to
// the caller.
QStringList RecordingJournal::takeCalls() {
    QStringList names;
    for (const QJsonValue& entry : take())
        names << entry.toObject().value("call").toString();
    return names;
}

// Does nothing if the library is not loaded, so the journal has to be created after loading for
// this to take effect.
void RecordingJournal::failCreates(int count) {
    using Fail = void (*)(int);
    if (auto fn = handle_ ? reinterpret_cast<Fail>(dlsym(handle_, "kavoRecordingFailCreates")) : nullptr)
        fn(count);
}

// The slot and name are inserted last and would overwrite arguments stored under the same keys.
void RecordingHost::add(int slot, const QString& name, QJsonObject args) {
    args.insert("slot", slot);
    args.insert("name", name);
    calls.append(args);
}

QList<QJsonObject> RecordingHost::callsNamed(const QString& name) const {
    QList<QJsonObject> found;
    for (const QJsonObject& call : calls)
        if (call.value("name").toString() == name)
            found.append(call);
    return found;
}

void RecordingHost::pushToWeb(const QJsonObject& message) {
    add(1, "pushToWeb", {{"message", message}});
}
void RecordingHost::emitEvent(const QString& deviceId, const QString& target, const QString& name,
                              const QJsonObject& payload) {
    // The event's name is stored as "event" because add() uses the key "name" for the slot's own
    // name.
    add(2, "emitEvent", {{"deviceId", deviceId}, {"target", target}, {"event", name}, {"payload", payload}});
}
void RecordingHost::applyDelta(const QString& deviceId, const QString& target, const QString& path,
                               const QJsonValue& value) {
    add(3, "applyDelta", {{"deviceId", deviceId}, {"target", target}, {"path", path}, {"value", value}});
}
void RecordingHost::forwardRouteSet(const QString& deviceId, const QString& path,
                                    const QJsonValue& value, const QString& target,
                                    const QString& endpointId) {
    add(4, "forwardRouteSet", {{"deviceId", deviceId}, {"path", path}, {"value", value},
                               {"target", target}, {"endpointId", endpointId}});
}
void RecordingHost::forwardRouteGet(const QString& deviceId, const QString& path,
                                    const QString& endpointId) {
    add(5, "forwardRouteGet", {{"deviceId", deviceId}, {"path", path}, {"endpointId", endpointId}});
}
QJsonObject RecordingHost::cacheRoot(const QString& deviceId) {
    add(6, "cacheRoot", {{"deviceId", deviceId}});
    // An id without a document gives an empty object.
    return documents.value(deviceId);
}
void RecordingHost::replaceCacheRoot(const QString& deviceId, const QJsonObject& root,
                                     bool bumpRevision) {
    add(7, "replaceCacheRoot", {{"deviceId", deviceId}, {"root", root}, {"bumpRevision", bumpRevision}});
    // Later cacheRoot() calls return this root. bumpRevision is only recorded and does not change
    // the document.
    documents[deviceId] = root;
}
void RecordingHost::pushDeviceState(const QString& deviceId, const QString& source) {
    add(8, "pushDeviceState", {{"deviceId", deviceId}, {"source", source}});
}
// Queries are logged like commands, so a test that compares the whole call list has to expect them
// too.
QJsonArray RecordingHost::deviceHealth() {
    add(9, "deviceHealth", {});
    return health;
}
QString RecordingHost::currentDeviceId() {
    add(10, "currentDeviceId", {});
    return current;
}
void RecordingHost::switchToShellMode() {
    add(11, "switchToShellMode", {});
}
void RecordingHost::switchToDeviceMode(const QString& deviceId) {
    add(12, "switchToDeviceMode", {{"deviceId", deviceId}});
}
void RecordingHost::runUpdaterFromUi(const QString& componentId, const QString& mode,
                                     const QString& requestId, const QString& page,
                                     bool background) {
    add(13, "runUpdaterFromUi", {{"componentId", componentId}, {"mode", mode},
                                 {"requestId", requestId}, {"page", page}, {"background", background}});
}

// Fills only what routing to a plug-in and telling devices apart needs; the endpoint follows from
// the id, so "D1" gets "EP-D1". Other fields keep their defaults until a test sets them.
LogicalDevice makeDevice(const QString& deviceId, const QString& pluginId) {
    LogicalDevice device;
    device.deviceId = deviceId;
    device.endpointId = "EP-" + deviceId;
    device.pluginId = pluginId;
    device.deviceKey = "Key";
    device.vid = 0x1209;
    return device;
}

}  // namespace kavo::test
