#pragma once
// Simulated machines with any number of Taluma M1 microphones, written as fixture files for the
// simulated discovery backend. Microphone n sits on USB port 1-n with the serial "SN<n>", so the
// same n is the same device (the same ids) in every fixture.

#include "device/platform/linux/LinuxDeviceFacts.h"

#include <QFile>
#include <QList>
#include <QString>

namespace kavo::test {

inline device::linux_platform::LinuxDeviceFacts talumaMicrophones(const QList<int>& numbers) {
    using namespace kavo::device::linux_platform;
    LinuxDeviceFacts f;
    for (const int n : numbers) {
        const QString path = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(n);
        f.usbDevices.append(UsbDeviceFacts{path, 0x1209, 0x0010, 0x0100, QStringLiteral("SN%1").arg(n),
                                           QStringLiteral("Taluma M1"), {}, true});
        const QString prefix = path + QStringLiteral("/1-%1:1.").arg(n);
        f.interfaces.append(UsbInterfaceFacts{prefix + "0", 0, 0x01, 0x01, "snd-usb-audio"});
        f.interfaces.append(UsbInterfaceFacts{prefix + "1", 1, 0x01, 0x02, "snd-usb-audio"});
        f.soundCards.append(SoundCardFacts{prefix + QStringLiteral("0/sound/card%1").arg(n), n, "Taluma M1",
                                           {PcmFacts{0, true, "USB Audio"}}});
    }
    return f;
}

// Rewrites the fixture; the next scan sees exactly these microphones.
inline bool writeMicFixture(const QString& path, const QList<int>& numbers) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(device::linux_platform::factsToText(talumaMicrophones(numbers)).toUtf8()) >= 0;
}

}  // namespace kavo::test
