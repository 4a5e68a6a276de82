#pragma once
// What udev and ALSA report about USB devices, their interfaces, sound cards and ACM ports, kept
// as plain facts so a recording made on one machine can be replayed on another. The text form is
// a list of blocks, each a "[kind]" line followed by "key=value" lines:
//
//   [usb_device]     devpath, idVendor, idProduct, bcdDevice, serial, product, manufacturer, authorized
//   [usb_interface]  devpath, bInterfaceNumber, bInterfaceClass, bInterfaceSubClass, driver
//   [sound_card]     devpath, number, name, capture=<pcm>:<name> and playback=<pcm>:<name> (repeatable)
//   [tty]            devpath, devnode
//
// Numbers in idVendor/idProduct/bcdDevice/bInterface* are hexadecimal, as sysfs writes them.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace kavo::device::linux_platform {

struct UsbDeviceFacts {
    QString devpath;  // sysfs path below /sys, e.g. /devices/pci0000:00/0000:00:14.0/usb1/1-2
    quint16 vendorId = 0;
    quint16 productId = 0;
    quint16 bcdDevice = 0;
    QString serial;
    QString product;
    QString manufacturer;
    bool authorized = true;
};

struct UsbInterfaceFacts {
    QString devpath;  // e.g. .../1-2/1-2:1.0
    int number = 0;
    int interfaceClass = 0;
    int interfaceSubClass = 0;
    QString driver;   // empty when no driver is bound
};

struct PcmFacts {
    int device = 0;
    bool capture = true;
    QString name;
};

struct SoundCardFacts {
    QString devpath;  // e.g. .../1-2/1-2:1.0/sound/card1
    int number = 0;
    QString name;     // the card's name as ALSA reports it
    QList<PcmFacts> pcms;
};

struct TtyFacts {
    QString devpath;  // e.g. .../1-2/1-2:1.2/tty/ttyACM0
    QString devnode;  // e.g. /dev/ttyACM0
};

struct LinuxDeviceFacts {
    QList<UsbDeviceFacts> usbDevices;
    QList<UsbInterfaceFacts> interfaces;
    QList<SoundCardFacts> soundCards;
    QList<TtyFacts> ttys;
};

QString factsToText(const LinuxDeviceFacts& facts);
// Unknown kinds and keys are ignored, so recordings from newer tools still load; a malformed
// line makes the whole text invalid (*error says where).
bool factsFromText(const QString& text, LinuxDeviceFacts* facts, QString* error = nullptr);

}  // namespace kavo::device::linux_platform
