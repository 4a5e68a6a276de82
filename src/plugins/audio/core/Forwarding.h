#pragma once
// Hands changed values on through the host: real-time DSP parameters to the audio processing
// object (target "apo"), microphone settings to the device controller (target "mcu"), anything
// else to the target the page named. The plug-in never learns whether a value arrived.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kavo {
class IDevicePluginHost;
struct LogicalDevice;
}  // namespace kavo

namespace kavo::talumam1 {

void forwardIfSupportedApoPath(IDevicePluginHost* host, const LogicalDevice& device, const QString& path,
                               const QJsonValue& value, const QString& endpointId);
void forwardActiveEqBands(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                          const QString& profileId, const QString& endpointId);
void forwardMicValues(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& micConfig);

QString profileIdFromPath(const QString& path);
bool isStatePushPath(const QString& path);

// Whether a path names values the running chain uses: those of the active profile, and of its
// active EQ profile. Edits of other profiles are stored but must not change the live sound.
bool isLiveProfilePath(const QJsonObject& document, const QString& path);

struct ChangeForward {
    QString path;        // as the caller holds it
    QJsonValue value;
    QString target;      // trimmed, lower-cased
    QString endpointId;
    bool micRule = false;
};

// What follows one successful write of `change.path` into `document`.
void forwardChange(IDevicePluginHost* host, const LogicalDevice& device, const ChangeForward& change,
                   const QJsonObject& document);

// The full push of the active profile's real-time values, in the chain's table order.
void syncActiveProfileToApo(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                            const QString& endpointId);

// Scene bindings of the device key in the "__shell__" document.
bool recordSceneBinding(IDevicePluginHost* host, const LogicalDevice& device, const QString& profileId);
bool removeSceneBindings(IDevicePluginHost* host, const LogicalDevice& device, const QString& removedId);

}  // namespace kavo::talumam1
