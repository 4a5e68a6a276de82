#pragma once
// Normal forms of the ids that discovery compares: endpoint GUIDs, container ids, VID/PID.

#include <QString>
#include <QtGlobal>

namespace kavo::device {

// The trailing braced GUID of an endpoint id, upper-cased ("{0.0.1.00000000}.{abc...}" gives
// "{ABC...}"); a text without one comes back trimmed and otherwise unchanged.
QString endpointGuidFromId(const QString& text);

// The instance id of an endpoint's device node: the instance id, else the endpoint id, trimmed and
// upper-cased; a text without a backslash gets the "SWD\MMDEVAPI\" prefix.
QString endpointInstanceIdFor(const QString& instanceId, const QString& endpointId);

// Finds "VID_xxxx&PID_xxxx" (upper-case letters in the tags) anywhere in the text.
bool parseVidPid(const QString& text, quint16* vid, quint16* pid);

// A GUID without braces in upper case; a text that is no GUID comes back trimmed and upper-cased.
QString normalizeGuidText(const QString& text);

// A GUID with braces in upper case, as the platform writes GUID properties; empty for no GUID.
QString bracedGuidText(const QString& text);

// "VID_xxxx&PID_xxxx"-style four-digit upper-case hexadecimal.
QString hex4Upper(quint16 value);
// The same digits in lower case, as the JSON form and the device keys write VID and PID.
QString hex4Lower(quint16 value);

}  // namespace kavo::device
