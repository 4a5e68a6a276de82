#pragma once
// What one scan reads from the platform, in the shapes the discovery rules parse: device nodes
// with instance ids ("USB\VID_xxxx&PID_xxxx\<serial>", interface suffixes "&MI_nn"), hardware-id
// strings, container and class GUIDs, parent and child links; capture endpoints with their
// "{0.0.1.00000000}.{GUID}" ids and properties; and the device nodes that offer a serial port.
// Each backend only fills this in; the matching and pairing rules live in device/discovery.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kavo::device {

// Ids that the backends write and the discovery rules look for: the audio ("media") device class
// (compared without regard to case) and the prefixes of capture and render endpoint ids.
inline const QString kMediaClassGuid = QStringLiteral("{4D36E96C-E325-11CE-BFC1-08002BE10318}");
inline const QString kCaptureEndpointPrefix = QStringLiteral("{0.0.1.00000000}");
inline const QString kRenderEndpointPrefix = QStringLiteral("{0.0.0.00000000}");

struct DeviceNode {
    QString instanceId;
    QStringList hardwareIds;     // read as a multi-string: the walk stops at the first empty entry
    QString containerId;         // a GUID in any text form; empty when the node has none
    QString classGuid;           // a GUID in any text form
    QStringList children;
    QStringList busRelations;
    QString parentInstanceId;    // empty for a root
    bool hasProblem = false;
    qint32 problemNumber = 0;
    QString friendlyName;        // may be empty; the description serves then
    QString deviceDescription;

    friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

enum EndpointState : quint32 {
    EndpointActive = 1,
    EndpointDisabled = 2,
    EndpointNotPresent = 4,
    EndpointUnplugged = 8,
};

struct CaptureEndpoint {
    QString id;                  // "{0.0.1.00000000}.{GUID}" as the audio engine names it
    quint32 state = EndpointActive;
    QString friendlyName;        // property values; empty when the property is missing
    QString containerId;
    QString instanceId;

    friend bool operator==(const CaptureEndpoint&, const CaptureEndpoint&) = default;
};

struct DeviceSnapshot {
    QList<DeviceNode> nodes;                 // every present device node, in enumeration order
    bool endpointsEnumerated = true;         // false: the endpoint list could not be obtained
    QList<CaptureEndpoint> captureEndpoints; // every capture endpoint, whatever its state
    QStringList comPortNodes;                // instance ids of nodes with a serial-port interface
    // Endpoint names as the endpoint's own configuration records them, keyed by the endpoint's
    // full id with its GUID in lower case ("{0.0.1.00000000}.{abcd...}").
    QHash<QString, QString> endpointRegistryNames;

    friend bool operator==(const DeviceSnapshot&, const DeviceSnapshot&) = default;
};

// A backend: takes a fresh snapshot for every scan.
class IDeviceSnapshotSource {
public:
    virtual ~IDeviceSnapshotSource() = default;
    virtual DeviceSnapshot snapshot() = 0;
};

}  // namespace kavo::device
