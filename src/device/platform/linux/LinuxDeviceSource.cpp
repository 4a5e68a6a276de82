/*
 * Gathers what udev lists as USB devices, USB interfaces, sound cards and ACM ports into one facts
 * structure, in three passes over one udev context, and passes it to the model that builds the
 * snapshot. The sound pass also opens each card through ALSA to list its PCMs. A device, card or
 * PCM that cannot be queried is left out or keeps empty fields, while the scan goes on. Only a
 * missing udev context fails the whole collection, and the snapshot then reports that its
 * endpoints were not enumerated.
 */
#include "device/platform/linux/LinuxDeviceSource.h"

#include "device/platform/linux/LinuxDeviceModel.h"

#include <QDebug>

#include <alsa/asoundlib.h>
#include <libudev.h>

#include <memory>

namespace kavo::device::linux_platform {

namespace {

// The overloads let one deleter type serve all three libudev handle kinds, so UdevPtr drops the
// reference on every way out of a scope.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// udev returns null for a property or attribute the device lacks; it becomes an empty string here,
// so callers need no null check.
QString text(const char* value) { return value ? QString::fromUtf8(value).trimmed() : QString(); }

QString attribute(udev_device* d, const char* name) { return text(udev_device_get_sysattr_value(d, name)); }

// Reads sysfs ids, which are hexadecimal without a prefix: "0010" gives 16. A missing or malformed
// attribute gives 0, the same as a real zero.
int hexAttribute(udev_device* d, const char* name) {
    bool ok = false;
    const int v = attribute(d, name).toInt(&ok, 16);
    return ok ? v : 0;
}

// The capture and playback PCMs of one card, with their names.
QList<PcmFacts> alsaPcms(int card) {
    QList<PcmFacts> pcms;
    snd_ctl_t* ctl = nullptr;
    const QByteArray name = QByteArrayLiteral("hw:") + QByteArray::number(card);
    // Non-blocking, so that a busy control device cannot stall the scan. A card that fails to open
    // is still reported by the caller, with no PCMs.
    if (snd_ctl_open(&ctl, name.constData(), SND_CTL_NONBLOCK) < 0) return pcms;
    snd_pcm_info_t* info = nullptr;
    snd_pcm_info_malloc(&info);
    // -1 asks ALSA for the first device, and ALSA sets it back to -1 after the last one, which
    // ends the loop.
    int device = -1;
    while (info && snd_ctl_pcm_next_device(ctl, &device) >= 0 && device >= 0) {
        for (snd_pcm_stream_t stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
            snd_pcm_info_set_device(info, unsigned(device));
            snd_pcm_info_set_subdevice(info, 0);
            snd_pcm_info_set_stream(info, stream);
            // The query fails for a direction the device lacks. A device with both directions
            // gives two entries with the same number, capture first.
            if (snd_ctl_pcm_info(ctl, info) < 0) continue;
            pcms.append(PcmFacts{device, stream == SND_PCM_STREAM_CAPTURE, text(snd_pcm_info_get_name(info))});
        }
    }
    if (info) snd_pcm_info_free(info);
    snd_ctl_close(ctl);
    return pcms;
}

QString alsaCardName(int card) {
    char* name = nullptr;
    if (snd_card_get_name(card, &name) < 0 || !name) return {};
    const QString result = text(name);
    // ALSA allocates the name with malloc and leaves it to the caller to free.
    free(name);
    return result;
}

// The visitor only borrows the device handle, which is released as soon as it returns, so it must
// copy out what it wants to keep.
template <typename Visit>
void forEachDevice(udev* u, const char* subsystem, Visit visit) {
    UdevPtr<udev_enumerate> e(udev_enumerate_new(u));
    if (!e) return;
    udev_enumerate_add_match_subsystem(e.get(), subsystem);
    if (udev_enumerate_scan_devices(e.get()) < 0) return;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        UdevPtr<udev_device> d(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
        // Null when the device was unplugged between the scan and this lookup.
        if (d) visit(d.get());
    }
}

}  // namespace

bool collectLinuxDeviceFacts(LinuxDeviceFacts* out) {
    LinuxDeviceFacts& facts = *out;
    facts = {};
    UdevPtr<udev> u(udev_new());
    if (!u) return false;

    forEachDevice(u.get(), "usb", [&](udev_device* d) {
        const QString type = text(udev_device_get_devtype(d));
        if (type == QLatin1String("usb_device")) {
            UsbDeviceFacts f;
            f.devpath = text(udev_device_get_devpath(d));
            f.vendorId = quint16(hexAttribute(d, "idVendor"));
            f.productId = quint16(hexAttribute(d, "idProduct"));
            f.bcdDevice = quint16(hexAttribute(d, "bcdDevice"));
            f.serial = attribute(d, "serial");
            f.product = attribute(d, "product");
            f.manufacturer = attribute(d, "manufacturer");
            // Only a literal "0" means unauthorized; a device without the attribute counts as
            // authorized.
            f.authorized = attribute(d, "authorized") != QLatin1String("0");
            facts.usbDevices.append(f);
        } else if (type == QLatin1String("usb_interface")) {
            UsbInterfaceFacts f;
            f.devpath = text(udev_device_get_devpath(d));
            f.number = hexAttribute(d, "bInterfaceNumber");
            f.interfaceClass = hexAttribute(d, "bInterfaceClass");
            f.interfaceSubClass = hexAttribute(d, "bInterfaceSubClass");
            f.driver = text(udev_device_get_driver(d));
            facts.interfaces.append(f);
        }
    });

    forEachDevice(u.get(), "sound", [&](udev_device* d) {
        const QString name = text(udev_device_get_sysname(d));
        // The sound subsystem also lists entries such as controlC0 and pcmC0D0p; only the cardN
        // entries stand for a whole card.
        if (!name.startsWith(QLatin1String("card"))) return;
        bool ok = false;
        // The trailing number of the udev name is also ALSA's card index: card1 is opened as
        // "hw:1".
        const int number = text(udev_device_get_sysnum(d)).toInt(&ok);
        if (!ok) return;
        SoundCardFacts f;
        f.devpath = text(udev_device_get_devpath(d));
        f.number = number;
        f.name = alsaCardName(number);
        f.pcms = alsaPcms(number);
        facts.soundCards.append(f);
    });

    forEachDevice(u.get(), "tty", [&](udev_device* d) {
        const QString name = text(udev_device_get_sysname(d));
        const QString node = text(udev_device_get_devnode(d));
        if (!name.startsWith(QLatin1String("ttyACM")) || node.isEmpty()) return;
        facts.ttys.append(TtyFacts{text(udev_device_get_devpath(d)), node});
    });
    return true;
}

DeviceSnapshot LinuxDeviceSource::snapshot() {
    LinuxDeviceFacts facts;
    if (collectLinuxDeviceFacts(&facts)) return buildDeviceSnapshot(facts);
    // Without udev nothing can be listed, endpoints included.
    if (!warned_) qWarning("device scan: udev is not available");
    // Never reset, so repeated scans log the missing udev once per source object.
    warned_ = true;
    DeviceSnapshot none;
    none.endpointsEnumerated = false;
    return none;
}

}  // namespace kavo::device::linux_platform
