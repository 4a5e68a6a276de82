#pragma once
// What the device page sees of a settings document: the state payload, and the values of single
// page paths with the virtual paths that answer with the same projections. Only the active profile
// and its active EQ profile carry their full contents, which keeps the payload small.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kavo::talumam1 {

// The trimmed "activeProfile" when it names a usable profile, else the first usable one.
QString effectiveActiveProfileId(const QJsonObject& document);

QJsonObject profileForUi(const QJsonObject& profile);
QJsonObject profileSummary(const QJsonObject& profile, const QString& key);
QJsonObject profilesForUi(const QJsonObject& document);
QJsonObject eqChainForUi(const QJsonObject& chain);

// `global` is the "global" object of the "__shell__" document.
QJsonObject statePayload(const QJsonObject& document, const QJsonObject& global);
QJsonValue readVirtualPath(const QJsonObject& document, const QString& path);

}  // namespace kavo::talumam1
