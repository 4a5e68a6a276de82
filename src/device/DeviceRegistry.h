#pragma once
// The device registry: device_registry.json in the roaming root, which gives every microphone the
// agent has seen a lasting registered device id (naming its settings folder) and its names. Each
// scan matches the scanned devices to the file's entries and writes the file back when anything
// changed; the rename operation and the identity lookups read it. The file stays the truth: a scan
// starts from it, except that a scan which changed nothing (no write, no log line) is remembered,
// and the next one answers from it while it is given the same devices, the file, its backups and
// their folder are as that scan found them on disk, and no entry's "lastSeenAt" is due.

#include "common/FileIdentity.h"
#include "device/LogicalDevice.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace kavo::device {

// --- registered ids, aliases and names ------------------------------------------------------

bool isThreeDigitRegisteredId(const QString& deviceKey, const QString& id);
bool isFourDigitRegisteredId(const QString& deviceKey, const QString& id);
// PREFIX-0042 → PREFIX-042 for the numbers 1..999; empty otherwise.
QString convertLegacyRegisteredId(const QString& deviceKey, const QString& id);
QString legacyRegisteredIdForEntry(const QJsonObject& entry);
QJsonArray appendUniqueAlias(QJsonArray array, const QString& id);
QJsonArray normalizeEntryAliases(const QJsonObject& entry);
QString normalizeDisplayName(QString name);
bool displayNameTakenByOther(const QJsonObject& devices, const QString& deviceKey, const QString& name,
                             const QString& excludedId);
// The identity record: "registeredDeviceId", "defaultDeviceName", "userDefinedDeviceName",
// "displayName".
QJsonObject registryIdentityFields(const QString& registeredId, const QJsonObject& entry);

// A settings folder to copy because an entry's registered id changed: <key>/<from> → <key>/<to>.
struct FolderMigration {
    QString deviceKey;
    QString fromId;
    QString toId;
};

// Brings registered ids to their canonical three-digit form. The folder copies that the id
// changes call for are handed back in `migrations` (in order) for the step that writes the result;
// a read that only looks copies nothing.
QJsonObject normalizeRegistryDevices(QJsonObject devices, bool* changed,
                                     QList<FolderMigration>* migrations = nullptr);
// "devices" as an object keyed by registered id; the array form of older files is converted.
QJsonObject registryDevicesObject(const QJsonValue& value, bool* converted = nullptr);

// Copies a folder tree into a target that does not exist yet, through a temporary sibling, so an
// interrupted copy never leaves a half-filled target that would stop the next try.
bool copyDirectoryRecursively(const QString& source, const QString& target);

// --- matching ---------------------------------------------------------------------------------

bool entryVidPidCompatible(const QJsonObject& entry, const LogicalDevice& device);
bool entryMatchesDeviceId(const QJsonObject& entry, const LogicalDevice& device, const QString& id);
bool isLowConfidenceDevice(const LogicalDevice& device, const QString& primaryKey);
bool isLowConfidenceEntry(const QJsonObject& entry);
bool entryClaimedByScan(const QJsonObject& entry, const QSet<QString>& claimed);
QString uniqueAttachCandidate(const QJsonObject& devices, const LogicalDevice& device, const QSet<QString>& used,
                              const QSet<QString>& claimed);
bool isStaleShadowEntry(const QJsonObject& entry, const QSet<QString>& used);

// What one scan's registry update tells the module: the folder id of every device, and the
// identity record of every device that has an entry.
struct RegistryScanResult {
    QHash<QString, QString> registeredIdById;
    QHash<QString, QJsonObject> registryEntryById;

    friend bool operator==(const RegistryScanResult&, const RegistryScanResult&) = default;
};

class DeviceRegistry {
public:
    // `wallMs`: the time source (epoch milliseconds) for the file's UTC stamps. `fileClockNs`: the
    // real-time clock that the files' own times are compared with (see `settledAt`).
    explicit DeviceRegistry(std::function<qint64()> wallMs, std::function<qint64()> fileClockNs = realTimeNowNs);

    QString path() const;
    // "device_registry.json.bak-*" in the roaming root, newest first.
    QStringList backupPaths() const;

    // The root as read and normalised; copies no folders and writes nothing.
    QJsonObject readRoot() const;
    // Replaces the file, then its backup ("device_registry.json.bak-agent"), each atomically.
    bool writeRoot(const QJsonObject& root) const;

    RegistryScanResult updateForScan(const QList<LogicalDevice>& devices);

    // The "renameDevice" operation; `tables` (the last scan's) get the refreshed identity records.
    QJsonObject rename(const QJsonObject& request, const QList<LogicalDevice>& lastScan,
                       RegistryScanResult& tables) const;

    // `warned` (when given) is set when a name was found but skipped with a warning.
    QString recoverUserDefinedDeviceName(const LogicalDevice& device, const QString& primaryKey,
                                         const QString& stableId, const QJsonObject& devices,
                                         const QString& registeredId, bool* warned = nullptr) const;

    static void migrateRegisteredCacheDirectory(const QString& deviceKey, const QString& fromId,
                                                const QString& toId);

private:
    // The file's root. A file that exists but cannot be read or parsed is moved aside (when
    // `repair`) and the newest backup that parses stands in for it; `recovered` tells the caller
    // that the file must be written.
    QJsonObject loadFileRoot(bool repair, bool* recovered) const;
    QString nowText() const;

    // What a scan read from disk: the file, its folder (an added, removed or renamed backup
    // changes it) and each backup, by path, as looked up before the scan read them.
    using WatchedFiles = QList<std::pair<QString, FileIdentity>>;
    WatchedFiles watchedFiles() const;
    static bool unchanged(const WatchedFiles& files);

    // The last scan, when it changed nothing: valid for the same devices and files, and until
    // the earliest "lastSeenAt" of its entries is a minute old.
    struct QuietScan {
        QList<LogicalDevice> devices;
        WatchedFiles files;
        qint64 dueMs = 0;
        RegistryScanResult result;
    };

    std::function<qint64()> wallMs_;
    std::function<qint64()> fileClockNs_;
    std::optional<QuietScan> lastQuietScan_;
};

}  // namespace kavo::device
