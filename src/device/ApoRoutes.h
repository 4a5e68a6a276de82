#pragma once
// apo_routes.json in the roaming root: one route per scanned device, from its device key and
// endpoint to the ids that name its folders and the names the user sees, so that the effect on an
// endpoint finds its own device's parameter file.

#include <QJsonArray>
#include <QString>

namespace kavo::device {

QString apoRoutesFilePath();
// The routes' identity for change detection: order, default names and time stamps do not count.
QString apoRoutesSignature(const QJsonArray& routes);
// Writes {"version": 1, "updatedAt", "routes"} atomically; true when written.
bool writeApoRoutesFile(const QJsonArray& routes, const QString& updatedAt);

}  // namespace kavo::device
