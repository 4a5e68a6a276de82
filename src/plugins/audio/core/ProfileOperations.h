#pragma once
// The profile and EQ-profile edits of the device page. Each editing operation works on a copy of
// the device's document and gives back the changed copy, or fails with a short error text before
// changing anything.

#include <QJsonObject>
#include <QString>

namespace kavo {
class IDevicePluginHost;
struct LogicalDevice;
}  // namespace kavo

namespace kavo::talumam1 {

struct ProfileEdit {
    QJsonObject document;  // the changed document on success
    QString newId;         // createProfile, duplicateProfile
    QString activeEqId;    // removeEqProfile
    QString error;
};

bool createProfile(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                   const QJsonObject& defaults, ProfileEdit& out);
bool duplicateProfile(const QJsonObject& document, const QString& sourceId, ProfileEdit& out);
bool removeProfile(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                   const QString& profileId, ProfileEdit& out);
bool renameProfile(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                   const QString& profileId, const QString& newName, ProfileEdit& out);
bool resetProfileToDefaults(const QJsonObject& document, const QString& profileId, const QJsonObject& defaults,
                            ProfileEdit& out);
bool removeEqProfile(const QJsonObject& document, const QString& profileId, const QString& eqProfileId,
                     ProfileEdit& out);
bool resetEqProfileBands(const QJsonObject& document, const QString& profileId, const QString& eqProfileId,
                         const QJsonObject& defaults, ProfileEdit& out);

// These two read the stored document through the host and hand it back themselves.
bool setActiveProfile(IDevicePluginHost* host, const LogicalDevice& device, const QString& profileId);
void mergeMicConfig(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& config);

QString uniqueProfileName(const QString& base, const QJsonObject& profiles);
QJsonObject activeProfileObject(const QJsonObject& document);

}  // namespace kavo::talumam1
