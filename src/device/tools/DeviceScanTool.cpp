// kavo-devscan: runs one device scan the way the agent does and prints the device list as JSON.
//   kavo-devscan [--known VID:PID[:model]]...   scan (default: 1209:0010:Taluma M1)
//   kavo-devscan --record                       print what udev and ALSA report, in the text form
//                                               that KAVO_DEVICE_FIXTURE replays
// KAVO_DEVICE_FIXTURE selects the simulated backend here as in the agent.

#include "device/IPlatformDeviceService.h"
#include "device/platform/linux/LinuxDeviceSource.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Scans for supported USB microphones and prints them as JSON.");
    parser.addHelpOption();
    const QCommandLineOption record("record", "Print what udev and ALSA report, as a replayable fixture.");
    const QCommandLineOption known("known", "A VID:PID[:model] pair to look for (hexadecimal).", "pair");
    parser.addOption(record);
    parser.addOption(known);
    parser.process(app);

    QTextStream out(stdout);
    if (parser.isSet(record)) {
        kavo::device::linux_platform::LinuxDeviceFacts facts;
        if (!kavo::device::linux_platform::collectLinuxDeviceFacts(&facts)) {
            QTextStream(stderr) << "udev is not available\n";
            return 1;
        }
        out << kavo::device::linux_platform::factsToText(facts);
        return 0;
    }
    QList<kavo::KnownDeviceUiMap> maps;
    const QStringList pairs = parser.isSet(known) ? parser.values(known) : QStringList{"1209:0010:Taluma M1"};
    for (const QString& pair : pairs) {
        const QStringList parts = pair.split(':');
        bool okVid = false;
        bool okPid = false;
        kavo::KnownDeviceUiMap m;
        if (parts.size() >= 2) {
            m.vid = quint16(parts.at(0).toUInt(&okVid, 16));
            m.pid = quint16(parts.at(1).toUInt(&okPid, 16));
        }
        if (!okVid || !okPid) {
            QTextStream(stderr) << "bad pair: " << pair << "\n";
            return 2;
        }
        m.model = parts.mid(2).join(':');
        maps.append(m);
    }
    const auto service = kavo::device::createPlatformDeviceService();
    const QJsonArray devices = service->logicalDevicesToJson(service->scanLogicalDevicesByVidPid(maps));
    out << QJsonDocument(devices).toJson(QJsonDocument::Indented);
    return 0;
}
