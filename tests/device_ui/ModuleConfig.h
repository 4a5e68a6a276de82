#pragma once
// The start configuration main would fill, for a module on the plug-ins of a program folder.

#include "device/DeviceUiConfig.h"
#include "plugins/DevicePluginManager.h"

namespace kavo::test {

inline device::DeviceUiConfig moduleConfig(DevicePluginManager& plugins, const QString& programDir,
                                           const QUrl& baseUrl, qint32 scanIntervalMs) {
    device::DeviceUiConfig config;
    DevicePluginMetadata shell;
    plugins.pluginMetadata("Shell", &shell);
    config.loadingUrl = baseUrl.resolved(QUrl("ui/loading.html"));
    config.shellUrl = QUrl(shell.uiUrl);
    config.shellDefaultConfigPath = shell.defaultConfigPath;
    config.knownDevices = plugins.knownDeviceUiMaps();
    config.scanIntervalMs = scanIntervalMs;
    config.appDir = programDir;
    config.baseUrl = baseUrl;
    return config;
}

}  // namespace kavo::test
