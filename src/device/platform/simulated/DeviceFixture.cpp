/*
 * Turns fixture bytes into a snapshot. A brace as the first non-blank character selects the JSON
 * reader, which fills the snapshot field by field; other input is parsed as recorded facts and
 * goes through the Linux model. The JSON reader is lenient: missing or wrongly typed fields become
 * empty or default values, and it rejects only input that is no JSON object or an endpoint with an
 * unknown state. A failed parse can leave the output partly filled, so callers must discard it.
 */
#include "device/platform/simulated/DeviceFixture.h"

#include "common/JsonDepthQt.h"
#include "device/platform/linux/LinuxDeviceFacts.h"
#include "device/platform/linux/LinuxDeviceModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kavo::device {

namespace {

// A value that is not an array gives an empty list, while an element that is not a string stays in
// the list as an empty string.
QStringList strings(const QJsonValue& value) {
    QStringList list;
    for (const QJsonValue& v : value.toArray()) list.append(v.toString());
    return list;
}

bool parseState(const QJsonValue& value, quint32* out) {
    if (value.isUndefined()) {
        *out = EndpointActive;
        return true;
    }
    // A number is stored as given, so a fixture can also use state values that have no name here.
    if (value.isDouble()) {
        *out = quint32(value.toInt());
        return true;
    }
    static const QHash<QString, quint32> names{{"active", EndpointActive}, {"disabled", EndpointDisabled},
                                               {"notPresent", EndpointNotPresent}, {"unplugged", EndpointUnplugged}};
    // Names match case-sensitively. A null or boolean state reads as an empty string and so is
    // rejected, unlike a missing one.
    const auto it = names.constFind(value.toString());
    if (it == names.constEnd()) return false;
    *out = *it;
    return true;
}

bool parseJsonFixture(const QByteArray& data, DeviceFixture* out, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = kavo::parseJsonBounded(data, &parseError);
    if (!doc.isObject()) {
        *error = parseError.error == QJsonParseError::NoError ? QStringLiteral("not a JSON object")
                                                              : parseError.errorString();
        return false;
    }
    const QJsonObject root = doc.object();
    DeviceSnapshot& s = out->snapshot;
    s.endpointsEnumerated = root.value("endpointsEnumerated").toBool(true);
    for (const QJsonValue& v : root.value("nodes").toArray()) {
        const QJsonObject o = v.toObject();
        DeviceNode n;
        n.instanceId = o.value("instanceId").toString();
        // USB\VID_1209&PID_0010\A1 yields the hardware id USB\VID_1209&PID_0010. An explicit empty
        // array is kept and leaves the node without hardware ids.
        n.hardwareIds = o.contains("hardwareIds") ? strings(o.value("hardwareIds"))
                                                  : QStringList{n.instanceId.section(QLatin1Char('\\'), 0, -2)};
        n.containerId = o.value("containerId").toString();
        n.classGuid = o.value("classGuid").toString();
        n.children = strings(o.value("children"));
        n.busRelations = strings(o.value("busRelations"));
        n.parentInstanceId = o.value("parent").toString();
        n.problemNumber = o.value("problem").toInt();
        n.hasProblem = n.problemNumber != 0;
        n.friendlyName = o.value("friendlyName").toString();
        n.deviceDescription = o.value("description").toString();
        s.nodes.append(n);
    }
    for (const QJsonValue& v : root.value("captureEndpoints").toArray()) {
        const QJsonObject o = v.toObject();
        CaptureEndpoint e;
        e.id = o.value("id").toString();
        if (!parseState(o.value("state"), &e.state)) {
            *error = QStringLiteral("endpoint %1: unknown state").arg(e.id);
            return false;
        }
        e.friendlyName = o.value("friendlyName").toString();
        e.containerId = o.value("containerId").toString();
        e.instanceId = o.value("instanceId").toString();
        s.captureEndpoints.append(e);
        const QString registryName = o.value("registryName").toString();
        // The key is trimmed and lowercased while the endpoint keeps its id as written, so lookups
        // must normalize the id the same way. A repeated id keeps the last name.
        if (!registryName.isEmpty()) s.endpointRegistryNames.insert(e.id.trimmed().toLower(), registryName);
    }
    for (const QJsonValue& v : root.value("comPorts").toArray()) {
        const QJsonObject o = v.toObject();
        // Each port goes to both lists: the snapshot has no place for the pty flag, which the
        // simulated source reads from the ports.
        out->ports.append(FixturePort{o.value("node").toString(), o.value("pty").toBool()});
        s.comPortNodes.append(o.value("node").toString());
    }
    return true;
}

}  // namespace

bool parseDeviceFixture(const QByteArray& data, DeviceFixture* out, QString* error) {
    *out = {};
    QString ignored;
    // Both parsers write their message without a null check, so a caller that passes no error
    // pointer gets a local one.
    if (!error) error = &ignored;
    if (data.trimmed().startsWith('{')) return parseJsonFixture(data, out, error);
    linux_platform::LinuxDeviceFacts facts;
    if (!linux_platform::factsFromText(QString::fromUtf8(data), &facts, error)) return false;
    out->snapshot = linux_platform::buildDeviceSnapshot(facts);
    return true;
}

}  // namespace kavo::device
