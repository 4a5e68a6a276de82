#pragma once
// apo_params.json: the processing parameters of a device's active profile, as the audio
// processing object reads them, written to the device's settings folder, to the folder named by
// its stable id (which apo_routes.json leads the effect to) and, for the Taluma M1, to a shared
// copy under the ProgramData folder.

#include <QJsonObject>
#include <QString>

namespace kavo::device {

// The file's object for a settings document: "APO", the active EQ profile's bands, and the
// processor sections of the active profile.
QJsonObject buildApoParamsDocument(const QJsonObject& document);

// Where one device's copies go, as the last scan recorded the device.
struct ApoParamsPlaces {
    QString deviceId;
    QString folderId;      // the registered id naming the settings folder
    QString endpointId;    // normalised; log lines only
    QString deviceKey;     // normalised
    QString deviceFolder;  // the settings folder, empty when there is none
    QString apoStableId;
    int devicesOfKey = 1;  // devices of this key in the last scan
};

// Writes the copies. True when the device copy was written, false when it was skipped or failed
// (then no other copy is tried).
bool writeApoParamsFiles(const ApoParamsPlaces& places, const QJsonObject& document, const QString& reason);

// The shared copy's path for a device key: <ProgramData>/Kavo/<key>/apo_params.json.
QString sharedApoParamsPath(const QString& deviceKey);

}  // namespace kavo::device
