#pragma once
// Turns any stored or seeded settings document, however old, into the current shape: legacy
// profile keys become upper-case UUID ids, names and legacy keys are filled in, order and active
// profile are repaired, profiles are completed from a template and stale members are removed.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace kavo {
class IDevicePluginHost;
struct LogicalDevice;
}  // namespace kavo

namespace kavo::talumam1 {

using IdMap = QHash<QString, QString>;  // key before migration -> id after it

QJsonObject fillProfileDefaults(const QJsonObject& profile, const QJsonObject& templ, bool* changed = nullptr);
bool fillAllProfileDefaults(QJsonObject& document, const QJsonObject& templ);
bool migrateProfileIds(QJsonObject& document, IdMap* idMap = nullptr);
bool migrateEqProfileIds(QJsonObject& profile);
QJsonArray remapIdOrder(const QJsonArray& order, const IdMap& idMap, const QJsonObject& container);
bool removeTemplateProfiles(QJsonObject& profiles);
bool stripNestedProfileKeys(QJsonObject& document);

// A device key's scene binding pointed at a profile id, with the device as the one last seen.
QJsonObject pointSceneBinding(QJsonObject binding, const QString& profileId, const QString& deviceId);
// Calls `edit` on the bindings of every scene profile in the "__shell__" document whose binding of
// `deviceKey` names `profileId`, and stores the document when any did.
bool editSceneBindingsNaming(IDevicePluginHost* host, const QString& deviceKey, const QString& profileId,
                             const std::function<void(QJsonObject& bindings)>& edit);
// Points the device's scene bindings in the "__shell__" document at a migrated profile id.
bool remapSceneBindings(IDevicePluginHost* host, const LogicalDevice& device, const QString& oldId,
                        const QString& newId);
// Makes the "__shell__" document usable for scene bindings: at least one scene profile, each with
// a name and a "bindings" object.
void ensureShellDocument(QJsonObject& shell);

}  // namespace kavo::talumam1
