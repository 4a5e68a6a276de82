// A Qt plug-in that carries the device-plug-in IID in its metadata but whose root object does
// not implement the interface: its cast answers only its own class name.

#include "plugins/DevicePluginContract.h"

#include <QObject>

class ClassOnlyPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KAVO_DEVICE_PLUGIN_IID)
};

#include "ClassOnlyPlugin.moc"
