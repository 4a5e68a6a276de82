/*
 * Keeps the stored table that gives scanned devices a lasting registered id, a display name and a
 * folder named after the id. The JSON comes from the registry file or, when that is damaged, from
 * the newest usable backup, and is brought to one shape: an object keyed by registered id.
 * updateForScan matches the scanned devices against it, adds, renames or prunes entries and writes
 * only on a change; rename stores a user name and refreshes the caller's tables. The free
 * functions hold the id and matching rules, the class adds file access, clocks and the remembered
 * quiet scan.
 */
#include "device/DeviceRegistry.h"

#include "common/FolderRootsQt.h"
#include "common/JsonFile.h"
#include "device/DeviceKeys.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <utility>

namespace kavo::device {

namespace {

// Backup names and the names of damaged files set aside are built on this one, so with another
// name here existing backups are no longer found.
const QString kRegistryFile = QStringLiteral("device_registry.json");
// The backup the agent keeps itself: a copy of the file as last written.
const QString kAgentBackupSuffix = QStringLiteral(".bak-agent");

QString roamingRoot() { return roots::qt::roamingProductDir(); }

// A missing key and a value that is not a string both read as an empty string, which the code
// below treats as "not set".
QString text(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

// Both sides are sanitised and so upper case: key "ab c" gives the prefix "ABC", and "abc-007"
// passes with the three-digit tail. An empty key has no valid id form.
bool hasRegisteredIdForm(const QString& deviceKey, const QString& id, const QRegularExpression& tail) {
    const QString prefix = sanitizePathComponent(normalizeDeviceKey(deviceKey));
    const QString s = sanitizePathComponent(id);
    if (prefix.isEmpty() || !s.startsWith(prefix + QLatin1Char('-'))) return false;
    return tail.match(s).hasMatch();
}

// The hyphen in the pattern makes the digit count exact: "ABC-012" matches, "ABC-0012" does not.
// The static object is compiled once, on first use.
const QRegularExpression& threeDigitTail() {
    static const QRegularExpression pattern(QStringLiteral("-\\d{3}$"));
    return pattern;
}

// The digits are captured because convertLegacyRegisteredId reads the number from them.
const QRegularExpression& fourDigitTail() {
    static const QRegularExpression pattern(QStringLiteral("-(\\d{4})$"));
    return pattern;
}

// The id passed in must already be sanitised; only the stored aliases are sanitised here.
bool aliasesContain(const QJsonObject& entry, const QString& sanitized) {
    for (const QJsonValue& alias : entry.value("aliases").toArray())
        if (sanitizePathComponent(alias.toString()) == sanitized) return true;
    return false;
}

// Returns the first user name whose entry matches one of the candidate ids. The conflict test runs
// against the current entries, not the searched ones, because the searched ones may come from an
// old backup while the name has since gone to another device.
QString recoverFromEntries(const QJsonObject& entries, const LogicalDevice& device, const QStringList& candidates,
                           const QJsonObject& current, const QString& registeredId, bool* warned) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QString name = normalizeDisplayName(text(entry, "userDefinedDeviceName"));
        if (name.isEmpty()) continue;
        for (const QString& candidate : candidates) {
            if (!entryMatchesDeviceId(entry, device, candidate)) continue;
            if (displayNameTakenByOther(current, device.deviceKey, name, registeredId)) {
                qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] recovered display name skipped due conflict registeredDeviceId=%1 name=%2")
                                            .arg(registeredId, name);
                if (warned) *warned = true;
                // Leaves only the candidate loop: another candidate would lead to the same refused
                // name, so the search goes on with the next entry.
                break;
            }
            return name;
        }
    }
    return QString();
}

// An array counts too, since registryDevicesObject can convert it. An existing file that parses
// but has neither form is treated by loadFileRoot like one that cannot be read.
bool hasUsableDevices(const QJsonObject& root) {
    const QJsonValue devices = root.value("devices");
    return devices.isObject() || devices.isArray();
}

}  // namespace

// Ids from number 1000 on fail this test, which is why updateForScan has to handle a key whose
// three-digit numbers are used up.
bool isThreeDigitRegisteredId(const QString& deviceKey, const QString& id) {
    return hasRegisteredIdForm(deviceKey, id, threeDigitTail());
}

// Matches both a padded "ABC-0012" and a real "ABC-1000"; convertLegacyRegisteredId tells them
// apart by the number.
bool isFourDigitRegisteredId(const QString& deviceKey, const QString& id) {
    return hasRegisteredIdForm(deviceKey, id, fourDigitTail());
}

// Turns a zero-padded four-digit id into the three-digit form: "ABC-0012" gives 12 and so
// "ABC-012". An empty result means there is nothing to convert.
QString convertLegacyRegisteredId(const QString& deviceKey, const QString& id) {
    const QString prefix = sanitizePathComponent(normalizeDeviceKey(deviceKey));
    const QString s = sanitizePathComponent(id);
    if (prefix.isEmpty() || !s.startsWith(prefix + QLatin1Char('-'))) return QString();
    const QRegularExpressionMatch match = fourDigitTail().match(s);
    if (!match.hasMatch()) return QString();
    const int n = match.captured(1).toInt();
    // 0 is not a number the generator hands out, and 1000 or more does not fit three digits, so
    // such ids stay as they are.
    if (n < 1 || n > 999) return QString();
    return QStringLiteral("%1-%2").arg(prefix).arg(n, 3, 10, QLatin1Char('0'));
}

// The entry's own id goes first, then the aliases in stored order. An entry already moved from
// "ABC-0012" to "ABC-012" keeps the old id as an alias and converts to "ABC-012" again, so
// repeating the step changes nothing.
QString legacyRegisteredIdForEntry(const QJsonObject& entry) {
    const QString key = text(entry, "deviceKey");
    const QString own = convertLegacyRegisteredId(key, text(entry, "registeredDeviceId"));
    if (!own.isEmpty()) return own;
    for (const QJsonValue& alias : entry.value("aliases").toArray()) {
        const QString converted = convertLegacyRegisteredId(key, alias.toString());
        if (!converted.isEmpty()) return converted;
    }
    return QString();
}

// The new id is stored sanitised, but existing elements are compared as they stand, ignoring case
// only. Spellings that differ in other ways are merged later by normalizeEntryAliases. An empty id
// leaves the list unchanged.
QJsonArray appendUniqueAlias(QJsonArray array, const QString& id) {
    const QString s = sanitizePathComponent(id);
    if (s.isEmpty()) return array;
    for (const QJsonValue& element : std::as_const(array))
        if (element.toString().compare(s, Qt::CaseInsensitive) == 0) return array;
    array.append(s);
    return array;
}

// Rebuilds the list sanitised and without duplicates, with the entry's own id included. With own
// id "ABC-012", the aliases "abc-0012" and "ABC-005" become "ABC-0012" and "ABC-012". The entry
// must already hold its final registeredDeviceId.
QJsonArray normalizeEntryAliases(const QJsonObject& entry) {
    const QString key = text(entry, "deviceKey");
    const QString own = sanitizePathComponent(text(entry, "registeredDeviceId"));
    QJsonArray result;
    QSet<QString> seen;
    const auto add = [&](const QString& id) {
        const QString s = sanitizePathComponent(id);
        if (s.isEmpty() || seen.contains(s)) return;
        // entryMatchesDeviceId accepts a match by alias, so a second three-digit id of the same
        // key would let this entry answer for an id that may belong to another one.
        if (isThreeDigitRegisteredId(key, s) && s != own) return;
        seen.insert(s);
        result.append(s);
    };
    for (const QJsonValue& alias : entry.value("aliases").toArray()) add(alias.toString());
    add(own);
    return result;
}

// Rebuilds the object keyed by registered id: the converted id if there is one, else the entry's
// own, else the key it was stored under. Files are not touched here; folder copies that follow
// from a new id are only listed in migrations, and a caller that passes null leaves them undone.
QJsonObject normalizeRegistryDevices(QJsonObject devices, bool* changed, QList<FolderMigration>* migrations) {
    QJsonObject result;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        QJsonObject entry = it.value().toObject();
        const QString key = text(entry, "deviceKey");
        const QString old = sanitizePathComponent(text(entry, "registeredDeviceId"));
        QString id = legacyRegisteredIdForEntry(entry);
        if (id.isEmpty()) id = old;
        if (id.isEmpty()) id = it.key();
        // A converted id may already belong to an entry handled before; this entry then takes a
        // free number instead of replacing that one.
        if (result.contains(id) && id != old) id = makeRegisteredDeviceId(key, result);
        if (id != old) {
            if (migrations) {
                // The current id is listed before the older four-digit aliases.
                // migrateRegisteredCacheDirectory skips a target that exists, so the first of
                // these folders that is found and copied wins.
                migrations->append({key, old, id});
                for (const QJsonValue& alias : entry.value("aliases").toArray()) {
                    const QString s = sanitizePathComponent(alias.toString());
                    if (isFourDigitRegisteredId(key, s)) migrations->append({key, s, id});
                }
            }
            entry.insert("registeredDeviceId", id);
            entry.insert("defaultDeviceName", sanitizePathComponent(id));
            // The old id stays on as an alias so that lookups by it still find the entry. The last
            // pass reads registeredDeviceId to decide which ids to keep, so it has to come after
            // the new id is set above.
            QJsonArray aliases = appendUniqueAlias(entry.value("aliases").toArray(), old);
            entry.insert("aliases", appendUniqueAlias(aliases, id));
            entry.insert("aliases", normalizeEntryAliases(entry));
            if (changed) *changed = true;
        }
        // An entry whose id stays is stored with its fields untouched. Its key may still move to
        // the sanitised id, and that alone does not count as a change.
        result.insert(id, entry);
    }
    return result;
}

// Accepts the object form as it is and turns the array form into an object keyed by
// registeredDeviceId or, without one, by primaryKey. Elements with neither are dropped, and of two
// with the same key the later one stays. The converted flag tells the caller that the file still
// holds the array form.
QJsonObject registryDevicesObject(const QJsonValue& value, bool* converted) {
    if (converted) *converted = false;
    if (value.isObject()) return value.toObject();
    if (!value.isArray()) return QJsonObject();
    QJsonObject result;
    for (const QJsonValue& element : value.toArray()) {
        const QJsonObject entry = element.toObject();
        QString key = sanitizePathComponent(text(entry, "registeredDeviceId"));
        if (key.isEmpty()) key = sanitizePathComponent(text(entry, "primaryKey"));
        if (key.isEmpty()) continue;
        result.insert(key, entry);
    }
    if (converted) *converted = true;
    return result;
}

// Copies into a staging folder next to the target and renames it at the end, so the target appears
// only once it is complete. The source stays in place. True also means "nothing to do": the source
// is no folder or the target already exists.
bool copyDirectoryRecursively(const QString& source, const QString& target) {
    const QFileInfo sourceInfo(source);
    if (!sourceInfo.isDir() || QFileInfo::exists(target)) return true;
    const QString staging = QStringLiteral("%1.copy-%2").arg(target).arg(QCoreApplication::applicationPid());
    // A process id can come round again, and QFile::copy refuses to overwrite, so leftovers of a
    // broken copy would make this one fail.
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging)) return false;
    bool ok = true;
    QDirIterator it(source, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir from(source);
    while (ok && it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString destination = staging + QLatin1Char('/') + from.relativeFilePath(path);
        ok = info.isDir() ? QDir().mkpath(destination) : QFile::copy(path, destination);
    }
    // Both paths share a parent folder, so this only changes a name. After a failure the staging
    // folder is removed and a later call can start afresh.
    ok = ok && QDir().rename(staging, target);
    if (!ok) QDir(staging).removeRecursively();
    return ok;
}

// An empty text in the entry or a zero in the device means "unknown" and rules nothing out. Only
// when all four values are present must both pairs agree.
bool entryVidPidCompatible(const QJsonObject& entry, const LogicalDevice& device) {
    const QString v = text(entry, "vid");
    const QString p = text(entry, "pid");
    if (v.isEmpty() || p.isEmpty() || device.vid == 0 || device.pid == 0) return true;
    return v.compare(vidPidText(device.vid), Qt::CaseInsensitive) == 0 &&
           p.compare(vidPidText(device.pid), Qt::CaseInsensitive) == 0;
}

// Device key and vid/pid are gates that have to pass first; only then may the id equal the
// registered id, the primary key or an alias. The same id under another device key is therefore no
// match.
bool entryMatchesDeviceId(const QJsonObject& entry, const LogicalDevice& device, const QString& id) {
    if (normalizeDeviceKey(text(entry, "deviceKey")) != normalizeDeviceKey(device.deviceKey)) return false;
    if (!entryVidPidCompatible(entry, device)) return false;
    const QString s = sanitizePathComponent(id);
    // An empty id would otherwise equal a registeredDeviceId or primaryKey the entry does not
    // have.
    if (s.isEmpty()) return false;
    return s == sanitizePathComponent(text(entry, "registeredDeviceId")) ||
           s == sanitizePathComponent(text(entry, "primaryKey")) || aliasesContain(entry, s);
}

// Such a device is known by nothing but a GUID. updateForScan registers no new entry for it and at
// most attaches it to an existing one.
bool isLowConfidenceDevice(const LogicalDevice& device, const QString& primaryKey) {
    return device.vid == 0 && device.pid == 0 && device.hardwareInstanceId.trimmed().isEmpty() && isGuidId(primaryKey);
}

// The stored counterpart of isLowConfidenceDevice. It looks at the primary key and the hardware id
// only, not at vid and pid.
bool isLowConfidenceEntry(const QJsonObject& entry) {
    return isGuidId(text(entry, "primaryKey")) && text(entry, "lastHardwareInstanceId").trimmed().isEmpty();
}

// The claimed set holds the stable ids of scanned devices that come with a vid, a pid or a
// hardware id. An entry that carries one of them belongs to that device and must not go to a
// vaguer one. Empty ids are skipped so that a blank field claims nothing.
bool entryClaimedByScan(const QJsonObject& entry, const QSet<QString>& claimed) {
    const QString primary = sanitizePathComponent(text(entry, "primaryKey"));
    if (!primary.isEmpty() && claimed.contains(primary)) return true;
    for (const QJsonValue& alias : entry.value("aliases").toArray()) {
        const QString s = sanitizePathComponent(alias.toString());
        if (!s.isEmpty() && claimed.contains(s)) return true;
    }
    return false;
}

// Finds the one entry a low-confidence device can stand for: same device key, not yet used in this
// scan, not claimed by a better known device and not low-confidence itself. Empty means none or
// more than one.
QString uniqueAttachCandidate(const QJsonObject& devices, const LogicalDevice& device, const QSet<QString>& used,
                              const QSet<QString>& claimed) {
    QString candidate;
    const QString key = normalizeDeviceKey(device.deviceKey);
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QString r = sanitizePathComponent(text(entry, "registeredDeviceId"));
        if (r.isEmpty() || used.contains(r) || normalizeDeviceKey(text(entry, "deviceKey")) != key ||
            entryClaimedByScan(entry, claimed) || isLowConfidenceEntry(entry))
            continue;
        // With two fitting entries nothing tells which is right, and a guess could give the device
        // another one's name and folder.
        if (!candidate.isEmpty()) return QString();
        candidate = r;
    }
    return candidate;
}

// An entry the user named is no shadow: its name would be lost with it.
bool isStaleShadowEntry(const QJsonObject& entry, const QSet<QString>& used) {
    const QString r = sanitizePathComponent(text(entry, "registeredDeviceId"));
    // All conditions must hold together. The used set has to be complete, or an entry whose device
    // comes later in the scan would count as stale.
    return !r.isEmpty() && !used.contains(r) && !normalizeEndpointId(text(entry, "lastEndpointId")).isEmpty() &&
           text(entry, "lastHardwareInstanceId").trimmed().isEmpty() && isGuidId(text(entry, "primaryKey")) &&
           text(entry, "userDefinedDeviceName").trimmed().isEmpty();
}

// Each run of white space, tabs and line breaks included, becomes one blank: "  Desk   Mic " gives
// "Desk Mic". Letter case stays, so comparisons fold it themselves.
QString normalizeDisplayName(QString name) {
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return name.trimmed().replace(whitespace, QStringLiteral(" "));
}

// Names need to be unique only within one device key, and "desk  mic" counts as equal to "Desk
// Mic". An empty name is not taken, so several devices may go without one.
bool displayNameTakenByOther(const QJsonObject& devices, const QString& deviceKey, const QString& name,
                             const QString& excludedId) {
    const QString folded = normalizeDisplayName(name).toCaseFolded();
    if (folded.isEmpty()) return false;
    const QString key = normalizeDeviceKey(deviceKey);
    const QString excluded = sanitizePathComponent(excludedId);
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QJsonValue idValue = entry.value("registeredDeviceId");
        // The object key stands in only when registeredDeviceId is missing or no string; an empty
        // string there stays empty.
        const QString r = sanitizePathComponent(idValue.isString() ? idValue.toString() : it.key());
        if (!excluded.isEmpty() && r == excluded) continue;
        const QString user = text(entry, "userDefinedDeviceName");
        if (normalizeDeviceKey(text(entry, "deviceKey")) == key && !user.trimmed().isEmpty() &&
            normalizeDisplayName(user).toCaseFolded() == folded)
            return true;
    }
    return false;
}

// userDefinedDeviceName is written even when empty, while the other fields are left out then.
// displayName prefers the user's name: with default "ABC-012" and user name "Desk Mic" it is "Desk
// Mic", and once that is cleared it is "ABC-012".
QJsonObject registryIdentityFields(const QString& registeredId, const QJsonObject& entry) {
    QJsonObject record;
    const QString id = sanitizePathComponent(registeredId);
    const QString defaultName = text(entry, "defaultDeviceName").trimmed();
    const QString userName = text(entry, "userDefinedDeviceName").trimmed();
    if (!id.isEmpty()) record.insert("registeredDeviceId", id);
    if (!defaultName.isEmpty()) record.insert("defaultDeviceName", defaultName);
    record.insert("userDefinedDeviceName", userName);
    const QString display = userName.isEmpty() ? defaultName : userName;
    if (!display.isEmpty()) record.insert("displayName", display);
    return record;
}

// --- DeviceRegistry ----------------------------------------------------------------------------

DeviceRegistry::DeviceRegistry(std::function<qint64()> wallMs, std::function<qint64()> fileClockNs)
    : wallMs_(std::move(wallMs)), fileClockNs_(std::move(fileClockNs)) {}

QString DeviceRegistry::path() const { return QDir(roamingRoot()).absoluteFilePath(kRegistryFile); }

// Every scan of a device without a user name looks here, so the folder is listed with a plain
// prefix test: a name filter would build a regular expression on every call. The order is the
// time order of a listing sorted by time: newest first, equal times by name.
QStringList DeviceRegistry::backupPaths() const {
    // Matches the agent's own copy and other files that continue the registry name with ".bak-".
    // Damaged files set aside by loadFileRoot carry ".unreadable-" instead and so are not taken
    // for backups.
    const QString prefix = kRegistryFile + QStringLiteral(".bak-");
    QList<std::pair<qint64, QFileInfo>> found;
    QDirIterator it(roamingRoot(), QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        if (info.fileName().startsWith(prefix, Qt::CaseInsensitive))
            found.append({info.lastModified().toMSecsSinceEpoch(), info});
    }
    // The times were read once into the list, so the comparison stays consistent even if a file is
    // written during the sort.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.fileName() < b.second.fileName();
    });
    QStringList paths;
    for (const auto& [modified, info] : std::as_const(found)) paths << info.absoluteFilePath();
    return paths;
}

// Covers all a scan reads from disk. The folder itself is included because a backup added later is
// not in the list and could show only there.
DeviceRegistry::WatchedFiles DeviceRegistry::watchedFiles() const {
    WatchedFiles files;
    for (const QString& file : QStringList{path(), roamingRoot()} + backupPaths()) {
        FileIdentity identity;  // a missing file keeps the empty identity
        fileIdentity(file, &identity);
        files.append({file, identity});
    }
    return files;
}

// A file deleted since then gives the empty identity and so counts as changed; one that was
// missing before and still is does not.
bool DeviceRegistry::unchanged(const WatchedFiles& files) {
    for (const auto& [file, identity] : files) {
        FileIdentity now;
        fileIdentity(file, &now);
        if (now != identity) return false;
    }
    return true;
}

// UTC with milliseconds, the first form updateForScan tries when it reads lastSeenAt back.
QString DeviceRegistry::nowText() const {
    return QDateTime::fromMSecsSinceEpoch(wallMs_(), Qt::UTC).toString(Qt::ISODateWithMs);
}

// Returns a root to work with in every case and sets *recovered only when a file exists but cannot
// be used. With repair false nothing on disk is touched, so plain readers can call it; with repair
// true the damaged file is renamed first.
QJsonObject DeviceRegistry::loadFileRoot(bool repair, bool* recovered) const {
    *recovered = false;
    const QString file = path();
    bool ok = false;
    QJsonObject root = readJsonObject(file, &ok);
    if (ok && hasUsableDevices(root)) return root;
    // A missing file is a fresh start and not damage: backups are not consulted, and devices from
    // an old backup do not come back.
    if (!QFileInfo::exists(file)) return QJsonObject{{"version", 1}, {"devices", QJsonObject()}};

    // A damaged registry holds every registered id and user name: it is kept aside for a person to
    // look at, never overwritten, and the newest backup that reads stands in for it.
    if (repair) {
        // The time down to the millisecond keeps the names apart when a registry is damaged more
        // than once.
        const QString aside = QStringLiteral("%1.unreadable-%2")
                                  .arg(file, QDateTime::fromMSecsSinceEpoch(wallMs_(), Qt::UTC)
                                                 .toString(QStringLiteral("yyyyMMddTHHmmsszzz")));
        if (QFile::rename(file, aside))
            qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] unreadable registry moved aside path=%1 to=%2").arg(file, aside);
        else
            qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] unreadable registry could not be moved aside path=%1").arg(file);
    }
    *recovered = true;
    // The list runs from newest to oldest, so the first backup that parses and has devices is the
    // most recent usable state.
    for (const QString& backup : backupPaths()) {
        bool backupOk = false;
        const QJsonObject candidate = readJsonObject(backup, &backupOk);
        if (!backupOk || !hasUsableDevices(candidate)) continue;
        if (repair)
            qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] registry restored from backup path=%1").arg(backup);
        return candidate;
    }
    // No backup helped, so the registry starts empty. *recovered stays true, which makes
    // updateForScan write a new file.
    return QJsonObject{{"version", 1}, {"devices", QJsonObject()}};
}

// Gives the normalised view in memory only. Ids may already appear in their new form although
// neither the file nor the folders have changed; a later scan or rename does that.
QJsonObject DeviceRegistry::readRoot() const {
    bool recovered = false;
    QJsonObject root = loadFileRoot(false, &recovered);
    root.insert("version", 1);
    root.insert("devices", normalizeRegistryDevices(registryDevicesObject(root.value("devices")), nullptr));
    return root;
}

// The backup mirrors the last good file, so a registry damaged later is restored as it was. It
// never holds a name the user has since cleared, which name recovery would bring back.
bool DeviceRegistry::writeRoot(const QJsonObject& root) const {
    const QString file = path();
    if (!writeJsonObject(file, root)) {
        qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] write failed path=%1").arg(file);
        return false;
    }
    // Comes after the registry itself, so a failed write above leaves the backup with its earlier
    // content. A failure here costs only the spare copy, and the result stays true.
    if (!writeJsonObject(file + kAgentBackupSuffix, root))
        qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] backup write failed path=%1").arg(file + kAgentBackupSuffix);
    return true;
}

// Copies the folder "key/from" to "key/to" under the product's roaming folder, for example
// "abc/ABC-0012" to "abc/ABC-012". An existing target wins over the source, and a failure is
// logged without stopping the caller.
void DeviceRegistry::migrateRegisteredCacheDirectory(const QString& deviceKey, const QString& fromId,
                                                     const QString& toId) {
    const QString key = normalizeDeviceKey(deviceKey);
    const QString from = sanitizePathComponent(fromId);
    const QString to = sanitizePathComponent(toId);
    // An empty id would make the path the key's whole folder instead of one device's.
    if (key.isEmpty() || from.isEmpty() || to.isEmpty() || from == to) return;
    const QDir root(roamingRoot());
    const QString source = root.absoluteFilePath(QStringLiteral("%1/%2").arg(key, from));
    const QString target = root.absoluteFilePath(QStringLiteral("%1/%2").arg(key, to));
    if (!QFileInfo::exists(source) || QFileInfo::exists(target)) return;
    if (copyDirectoryRecursively(source, target))
        qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] cache migrated deviceKey=%1 from=%2 to=%3").arg(key, from, to);
    else
        qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] cache migrate failed deviceKey=%1 from=%2 to=%3").arg(key, from, to);
}

// Looks for a lost user name under each id the device may have been stored with, first in the
// current entries and then in the backups from newest to oldest. registeredId is the device's own
// entry, which must not count as a conflict. An empty result means no usable name.
QString DeviceRegistry::recoverUserDefinedDeviceName(const LogicalDevice& device, const QString& primaryKey,
                                                     const QString& stableId, const QJsonObject& devices,
                                                     const QString& registeredId, bool* warned) const {
    QStringList candidates;
    for (const QString& id : {primaryKey, stableId, device.stableDeviceId, device.deviceId}) {
        const QString s = sanitizePathComponent(id);
        if (!s.isEmpty() && !candidates.contains(s, Qt::CaseInsensitive)) candidates << s;
    }
    if (candidates.isEmpty()) return QString();
    QString name = recoverFromEntries(devices, device, candidates, devices, registeredId, warned);
    if (!name.isEmpty()) return name;
    for (const QString& backup : backupPaths()) {
        bool ok = false;
        const QJsonObject root = readJsonObject(backup, &ok);
        if (!ok) continue;
        name = recoverFromEntries(registryDevicesObject(root.value("devices")), device, candidates, devices,
                                  registeredId, warned);
        if (!name.isEmpty()) {
            qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] recovered display name from backup path=%1 registeredDeviceId=%2 name=%3")
                                     .arg(backup, registeredId, name);
            return name;
        }
    }
    return QString();
}

// Works in a fixed order: load, normalise, copy folders, match each device, prune, write. The
// result maps device ids to registered ids and, for registered devices, to their identity fields.
// Devices without an id or a device key are left out of it.
RegistryScanResult DeviceRegistry::updateForScan(const QList<LogicalDevice>& devices) {
    // A scan that changed nothing would do and say the same again while nothing it depends on
    // moved: the devices, the bytes on disk (looked up, not read) and the clock's next due stamp.
    if (lastQuietScan_ && lastQuietScan_->devices == devices && wallMs_() < lastQuietScan_->dueMs &&
        unchanged(lastQuietScan_->files))
        return lastQuietScan_->result;
    // Dropped before the work starts; only a scan that again turns out quiet sets it at the end.
    lastQuietScan_.reset();
    // Looked up before anything is read: a change made while the scan reads shows on the next one.
    WatchedFiles watched = watchedFiles();
    // Read together with the identities, because settledAt judges the files' times against this
    // moment.
    const qint64 watchedAtNs = fileClockNs_();

    RegistryScanResult result;
    QHash<QString, int> stableCount;
    for (const LogicalDevice& device : devices) {
        const QString stable = stableIdForDevice(device);
        if (!stable.isEmpty()) stableCount[stable] += 1;
    }

    bool changed = false;
    // The recovered flag goes straight into changed, so a registry taken from a backup is written
    // back even if no device differs.
    QJsonObject root = loadFileRoot(true, &changed);
    bool converted = false;
    QList<FolderMigration> migrations;
    QJsonObject entries =
        normalizeRegistryDevices(registryDevicesObject(root.value("devices"), &converted), &changed, &migrations);
    changed = changed || converted;
    // Done before the registry is written, so that a new id is not saved before its folder copy
    // has been tried.
    for (const FolderMigration& m : std::as_const(migrations))
        migrateRegisteredCacheDirectory(m.deviceKey, m.fromId, m.toId);

    const qint64 nowMs = wallMs_();
    const QString now = nowText();
    bool logged = false;
    // The earliest time at which some lastSeenAt needs a new stamp. The maximum means none is
    // pending, and the remembered scan then does not run out by time.
    qint64 dueMs = std::numeric_limits<qint64>::max();
    QSet<QString> claimed;
    QSet<QString> used;
    // Needs its own pass: a low-confidence device early in the list must already see the ids of
    // better known devices further down.
    for (const LogicalDevice& device : devices) {
        if (device.vid != 0 || device.pid != 0 || !device.hardwareInstanceId.trimmed().isEmpty())
            claimed.insert(stableIdForDevice(device));
    }

    for (const LogicalDevice& device : devices) {
        const QString key = normalizeDeviceKey(device.deviceKey);
        if (device.deviceId.isEmpty() || key.isEmpty()) continue;
        const QString ep = normalizeEndpointId(device.endpointId);
        const QString stable = stableIdForDevice(device);
        QString primary = stable;
        // Devices that share a stable id would all land on one entry. The endpoint id keeps them
        // apart: two devices with stable id "X" become "X~E1" and "X~E2", while a single one stays
        // "X".
        if (stableCount.value(stable) > 1 && !sanitizePathComponent(ep).isEmpty())
            primary = QStringLiteral("%1~%2").arg(stable, sanitizePathComponent(ep));
        if (primary.isEmpty()) primary = sanitizePathComponent(device.deviceId);
        const bool low = isLowConfidenceDevice(device, primary);

        QString chosen;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const QJsonObject candidate = it.value().toObject();
            // A GUID on both sides proves too little, so this pair is not matched by id; the
            // device goes on to uniqueAttachCandidate.
            if (low && isLowConfidenceEntry(candidate)) continue;
            if (entryMatchesDeviceId(candidate, device, primary)) {
                chosen = it.key();
                break;
            }
        }
        QJsonObject entry;
        if (chosen.isEmpty() && low) {
            chosen = uniqueAttachCandidate(entries, device, used, claimed);
            // A remembered scan returns without logging. Setting this keeps the scan from being
            // remembered, so the message below appears on the next one too.
            logged = true;
            if (chosen.isEmpty()) {
                // The device gets its primary id for this scan but no entry, so nothing about it
                // is stored.
                result.registeredIdById.insert(device.deviceId, primary);
                qWarning().noquote() << QStringLiteral("[DEVICE-REGISTRY] low-confidence endpoint left transient stableId=%1 endpointId=%2")
                                            .arg(primary, ep);
                continue;
            }
            qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] low-confidence endpoint attached registeredDeviceId=%1 stableId=%2 endpointId=%3")
                                     .arg(chosen, primary, ep);
        }
        if (chosen.isEmpty()) {
            const QString id = makeRegisteredDeviceId(device.deviceKey, entries);
            // Only the identity is set here; vid, pid, stamps and names are filled in by the steps
            // shared with known entries below.
            entries.insert(id, QJsonObject{{"registeredDeviceId", id}, {"deviceKey", key}, {"primaryKey", primary},
                                           {"firstSeenAt", now}, {"aliases", QJsonArray{primary}}});
            chosen = id;
            changed = true;
            qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] registered deviceKey=%1 registeredDeviceId=%2 stableId=%3 vid=%4 pid=%5")
                                     .arg(key, id, primary, vidPidText(device.vid), vidPidText(device.pid));
        }
        // A working copy: the edits below reach the registry only through the comparison at the
        // end of the loop.
        entry = entries.value(chosen).toObject();

        // Id check. Once every three-digit id of a key is taken the generator can only offer
        // longer ones, which this check would refuse again on the next scan: the entry then
        // keeps the id it has instead of being renamed (and its folder copied) on every scan.
        const QString old = sanitizePathComponent(text(entry, "registeredDeviceId"));
        if (!isThreeDigitRegisteredId(device.deviceKey, old)) {
            const QString fresh = makeRegisteredDeviceId(device.deviceKey, entries);
            // An entry without any id takes whatever the generator offers, even a longer one; an
            // entry that has an id changes it only for a three-digit one.
            if (isThreeDigitRegisteredId(device.deviceKey, fresh) || old.isEmpty()) {
                migrateRegisteredCacheDirectory(device.deviceKey, old, fresh);
                // The entry is gone from the object until the end of the loop puts it back. A
                // missing key reads as an empty object there, so the comparison sees a difference
                // and inserts it under the new id.
                entries.remove(chosen);
                entry.insert("registeredDeviceId", fresh);
                chosen = fresh;
                changed = true;
                qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] renamed registered id deviceKey=%1 from=%2 to=%3")
                                         .arg(key, old, fresh);
            }
        }

        entry.insert("deviceKey", key);
        // Complete numbers from the device replace the stored ones. Incomplete ones only fill a
        // gap, so a scan that reports zeros does not wipe out known values.
        if (device.vid != 0 && device.pid != 0) {
            entry.insert("vid", vidPidText(device.vid));
            entry.insert("pid", vidPidText(device.pid));
        } else if (text(entry, "vid").trimmed().isEmpty() || text(entry, "pid").trimmed().isEmpty()) {
            entry.insert("vid", vidPidText(device.vid));
            entry.insert("pid", vidPidText(device.pid));
        }
        // Set once and then kept. When the device later comes with another primary id, that id is
        // added to the aliases and the entry still matches.
        if (text(entry, "primaryKey").trimmed().isEmpty()) entry.insert("primaryKey", primary);
        if (text(entry, "firstSeenAt").trimmed().isEmpty()) entry.insert("firstSeenAt", now);
        QJsonArray aliases = appendUniqueAlias(entry.value("aliases").toArray(), primary);
        entry.insert("aliases", appendUniqueAlias(aliases, old));
        entry.insert("aliases", normalizeEntryAliases(entry));
        entry.insert("lastEndpointId", ep);
        const QString seenText = text(entry, "lastSeenAt");
        QDateTime seen = QDateTime::fromString(seenText, Qt::ISODateWithMs);
        if (!seen.isValid()) seen = QDateTime::fromString(seenText, Qt::ISODate);
        // The stamp moves at most once a minute, which keeps frequent scans from rewriting the
        // file. One set 59000 ms ago stays and comes due 1000 ms later; one set 60000 ms ago is
        // renewed. A text that cannot be parsed is renewed at once.
        if (!seen.isValid() || nowMs - seen.toMSecsSinceEpoch() >= 60000) entry.insert("lastSeenAt", now);
        else dueMs = std::min(dueMs, seen.toMSecsSinceEpoch() + 60000);
        if (!device.hardwareInstanceId.trimmed().isEmpty())
            entry.insert("lastHardwareInstanceId", device.hardwareInstanceId.trimmed());
        if (!device.endpointInstanceId.trimmed().isEmpty())
            entry.insert("lastEndpointInstanceId", device.endpointInstanceId.trimmed());
        const QString r = sanitizePathComponent(text(entry, "registeredDeviceId"));
        const QString defaultName = sanitizePathComponent(text(entry, "defaultDeviceName"));
        // The default name follows the id as long as it is empty or equal to the old id; any other
        // stored name stays.
        if (defaultName.isEmpty() || defaultName == old) entry.insert("defaultDeviceName", r);
        if (!entry.contains("userDefinedDeviceName")) entry.insert("userDefinedDeviceName", QString());
        if (text(entry, "userDefinedDeviceName").trimmed().isEmpty()) {
            // A name refused because of a conflict sets logged, so a scan with such a warning is
            // not remembered as quiet.
            const QString name = recoverUserDefinedDeviceName(device, primary, stable, entries, r, &logged);
            if (!name.isEmpty()) {
                entry.insert("userDefinedDeviceName", name);
                changed = true;
                qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] recovered user display name registeredDeviceId=%1 stableId=%2 name=%3")
                                         .arg(r, primary, name);
            }
        }
        result.registeredIdById.insert(device.deviceId, r.isEmpty() ? primary : r);
        if (!r.isEmpty()) {
            result.registryEntryById.insert(device.deviceId, registryIdentityFields(r, entry));
            // Keeps a later low-confidence device from attaching to the same entry, and protects
            // the entry from the pruning below.
            used.insert(r);
        }
        const QString target = r.isEmpty() ? chosen : r;
        // Only a real difference marks the registry as changed. This is what lets a repeated scan
        // end without a write.
        if (entries.value(target).toObject() != entry) {
            if (target != chosen && !chosen.isEmpty()) entries.remove(chosen);
            entries.insert(target, entry);
            changed = true;
        }
    }

    // keys() returns a separate list, so entries can be removed during the loop. It runs after all
    // devices are handled because only then is the used set complete.
    for (const QString& key : entries.keys()) {
        const QJsonObject entry = entries.value(key).toObject();
        if (!isStaleShadowEntry(entry, used)) continue;
        entries.remove(key);
        changed = true;
        qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] pruned stale shadow registeredDeviceId=%1 endpointId=%2")
                                 .arg(text(entry, "registeredDeviceId"), text(entry, "lastEndpointId"));
    }

    root.insert("version", 1);
    // Does not count as a change by itself, or each scan would rewrite the file.
    root.insert("updatedAt", now);
    root.insert("devices", entries);
    // If the write fails the result is still returned. Since changed is set, the scan is not
    // remembered and the next one does the work again.
    if (changed && writeRoot(root))
        qInfo().noquote() << QStringLiteral("[DEVICE-REGISTRY] updated path=%1 devices=%2").arg(path()).arg(entries.size());
    // Remembered only when the files' times are old enough that a later write shows in them.
    const bool settled = std::all_of(watched.cbegin(), watched.cend(),
                                     [&](const auto& file) { return settledAt(file.second, watchedAtNs); });
    if (!changed && !logged && settled)
        lastQuietScan_ = QuietScan{devices, std::move(watched), dueMs, result};
    return result;
}

// Stores a user name for one entry and answers with an acknowledgement whose ok turns true only
// after the file is written. An empty name clears the stored one. The tables of the last scan are
// updated in place, so the new name shows without another scan.
QJsonObject DeviceRegistry::rename(const QJsonObject& request, const QList<LogicalDevice>& lastScan,
                                   RegistryScanResult& tables) const {
    const QString deviceId = text(request, "deviceId").trimmed();
    QString id = sanitizePathComponent(text(request, "registeredDeviceId"));
    // Without a registered id the device id is looked up in the last scan's table, and failing
    // that is itself tried as the entry's id.
    if (id.isEmpty() && !deviceId.isEmpty()) {
        id = sanitizePathComponent(tables.registeredIdById.value(deviceId));
        if (id.isEmpty()) id = sanitizePathComponent(deviceId);
    }
    QJsonObject reply{{"op", "deviceRenameAck"}, {"page", "shell"}, {"ok", false}, {"registeredDeviceId", id}};
    if (id.isEmpty()) {
        reply.insert("error", "Missing registered device id.");
        return reply;
    }
    // The rename writes the whole registry, normalised ids included, so it owns the folder
    // copies those ids call for.
    bool recovered = false;
    QJsonObject root = loadFileRoot(true, &recovered);
    QList<FolderMigration> migrations;
    QJsonObject devices = normalizeRegistryDevices(registryDevicesObject(root.value("devices")), nullptr, &migrations);
    QJsonObject entry = devices.value(id).toObject();
    // An empty object stands for an unknown id as well as for an entry without content.
    if (entry.isEmpty()) {
        reply.insert("error", "Registered device not found.");
        return reply;
    }
    const QString name = normalizeDisplayName(text(request, "name"));
    const bool takeover = request.value("allowConflictTakeover").toBool(false);
    const QString folded = name.toCaseFolded();
    const QString key = normalizeDeviceKey(text(entry, "deviceKey"));
    QString conflict;
    // Clearing a name cannot conflict. The rule is that of displayNameTakenByOther, but here the
    // other entry's id is needed for the reply and for a takeover.
    if (!folded.isEmpty()) {
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if (it.key() == id) continue;
            const QJsonObject other = it.value().toObject();
            const QString user = text(other, "userDefinedDeviceName");
            if (normalizeDeviceKey(text(other, "deviceKey")) == key && !user.trimmed().isEmpty() &&
                normalizeDisplayName(user).toCaseFolded() == folded) {
                conflict = it.key();
                break;
            }
        }
    }
    // The reply keeps ok false and names the current holder, so the caller can repeat the request
    // with allowConflictTakeover set. This path writes no new name.
    if (!conflict.isEmpty() && !takeover) {
        reply.insert("conflict", true);
        reply.insert("conflictRegisteredDeviceId", conflict);
        reply.insert("conflictDisplayName", text(devices.value(conflict).toObject(), "userDefinedDeviceName"));
        reply.insert("name", name);
        return reply;
    }
    // In a takeover the other entry loses its name in the same write that gives it to this one, so
    // the saved file does not hold it twice. The copy is kept for the table update below.
    QJsonObject cleared;
    if (!conflict.isEmpty()) {
        cleared = devices.value(conflict).toObject();
        cleared.insert("userDefinedDeviceName", QString());
        devices.insert(conflict, cleared);
    }
    entry.insert("userDefinedDeviceName", name);
    if (text(entry, "defaultDeviceName").trimmed().isEmpty()) entry.insert("defaultDeviceName", id);
    devices.insert(id, entry);
    root.insert("version", 1);
    root.insert("devices", devices);
    root.insert("updatedAt", nowText());
    for (const FolderMigration& m : std::as_const(migrations))
        migrateRegisteredCacheDirectory(m.deviceKey, m.fromId, m.toId);
    if (!writeRoot(root)) {
        reply.insert("error", "Failed to save device registry.");
        return reply;
    }
    // Comes after the successful write, so a failed save leaves the caller's tables as they were.
    // Ids are resolved as for the request, with the device id as fallback; after a takeover the
    // former holder's record is refreshed as well.
    for (const LogicalDevice& device : lastScan) {
        QString r = sanitizePathComponent(tables.registeredIdById.value(device.deviceId));
        if (r.isEmpty()) r = sanitizePathComponent(device.deviceId);
        if (r == id) tables.registryEntryById.insert(device.deviceId, registryIdentityFields(id, entry));
        else if (!conflict.isEmpty() && r == conflict)
            tables.registryEntryById.insert(device.deviceId, registryIdentityFields(conflict, cleared));
    }
    reply.insert("ok", true);
    reply.insert("name", name);
    reply.insert("defaultDeviceName", text(entry, "defaultDeviceName"));
    reply.insert("userDefinedDeviceName", name);
    if (!conflict.isEmpty()) reply.insert("clearedRegisteredDeviceId", conflict);
    return reply;
}

}  // namespace kavo::device
