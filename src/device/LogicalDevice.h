#pragma once
// The record of one supported physical device as a scan sees it, and the VID/PID claims that tell
// the scan what to look for. Device plug-ins receive LogicalDevice by const reference across the
// library boundary, so the field order and types must not change.

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kavo {

struct LogicalDevice {
    QString deviceId;            // endpoint GUID (braced, upper case) when the row has one, else the container id
    QString endpointId;          // capture endpoint GUID; the deviceId for rows without audio and endpoint
    QString stableDeviceId;      // "USB-VID_xxxx&PID_xxxx-<serial>", else the container id without braces
    QString hardwareInstanceId;  // instance id of a USB device node of the device (upper case)
    QString endpointInstanceId;  // instance id of the capture endpoint's node ("SWD\MMDEVAPI\...")
    quint16 vid = 0;
    quint16 pid = 0;
    QString friendlyName;
    QString systemDisplayName;
    QString model;               // the serving plug-in's display name
    QString uiUrl;
    QString pluginId;
    QString deviceKey;
    QString defaultConfigPath;
    bool hasAudio = false;
    bool endpointChecked = false;  // the scan could list the active capture endpoints, or saw this one
    bool endpointActive = false;   // this row's endpoint is among the active capture endpoints
    qint32 problemCode = 0;
    bool hasCdc = false;
    QString comPort;               // on Linux the tty path, e.g. /dev/ttyACM0
    QStringList capabilities;

    friend bool operator==(const LogicalDevice&, const LogicalDevice&) = default;
};

// One VID/PID pair that a loaded plug-in claims, with what discovery copies into its devices.
// Where several entries fit one device, discovery takes the first, so the list order matters.
struct KnownDeviceUiMap {
    quint16 vid = 0;
    quint16 pid = 0;
    QString model;  // also the text the name fallbacks look for in endpoint names
    QString uiUrl;
    QString pluginId;
    QString deviceKey;
    QString defaultConfigPath;
    QStringList capabilities;

    friend bool operator==(const KnownDeviceUiMap&, const KnownDeviceUiMap&) = default;
};

}  // namespace kavo
