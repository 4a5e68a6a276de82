#pragma once
// The JSON form of a device list: one object of eighteen keys per device. The scan's internal
// flags (endpointChecked, endpointActive, problemCode) are left out on purpose.

#include "device/LogicalDevice.h"

#include <QJsonArray>
#include <QJsonObject>

namespace kavo::device {

QJsonObject logicalDeviceToJson(const LogicalDevice& device);
QJsonArray logicalDevicesToJson(const QList<LogicalDevice>& devices);

}  // namespace kavo::device
