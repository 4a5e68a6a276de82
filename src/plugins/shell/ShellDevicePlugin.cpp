// The "Shell" plug-in library: the factory of the runtime that serves the picker and shell page.

#include "plugins/DevicePluginContract.h"
#include "plugins/shell/ShellRuntime.h"

#include <QObject>

namespace kavo::shell {

class ShellDevicePlugin : public QObject, public IDevicePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KAVO_DEVICE_PLUGIN_IID)
    Q_INTERFACES(kavo::IDevicePlugin)

public:
    DevicePluginMetadata metadata() override {
        DevicePluginMetadata m;
        m.id = QStringLiteral("Shell");
        m.name = QStringLiteral("Shell");
        m.deviceKey = QStringLiteral("shell");
        return m;
    }
    IDeviceRuntime* createRuntime() override { return new ShellRuntime; }
};

}  // namespace kavo::shell

#include "ShellDevicePlugin.moc"
