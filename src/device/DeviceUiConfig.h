#pragma once
// The device UI module's start configuration; the agent's main fills every field.

#include "device/LogicalDevice.h"

#include <QList>
#include <QString>
#include <QUrl>

namespace kavo::device {

struct DeviceUiConfig {
    QUrl loadingUrl{QStringLiteral("qrc:/ui/loading.html")};       // shown while no other page is current
    QUrl shellUrl{QStringLiteral("qrc:/ui/devices/Shell/index.html")};  // the picker
    QString shellDefaultConfigPath;                                 // default document of "__shell__"
    QString uiRootDir;                                              // folder of the loading page file
    QList<KnownDeviceUiMap> knownDevices;                           // what every scan looks for
    qint32 scanIntervalMs = 200;
    QString appDir;                                                 // the program folder
    QUrl baseUrl;                                                   // the loopback HTTP server
    QString mictestDir;                                             // mic-test output folder
};

}  // namespace kavo::device
