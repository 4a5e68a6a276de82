/*
 * Builds a device snapshot from plain USB, sound-card and tty facts, in the id shapes that
 * discovery parses. USB devices come first in devpath order, each followed by its interface nodes,
 * and an audio control interface's card adds its endpoints right after that interface. Cards that
 * no USB device claimed come last, without a parent. Containers and endpoints get name-based ids
 * made from serials or paths, so the same facts give the same ids on every scan.
 */
#include "device/platform/linux/LinuxDeviceModel.h"

#include "device/discovery/DeviceIds.h"

#include <QUuid>

#include <algorithm>

namespace kavo::device::linux_platform {

namespace {

// Namespace of every name-based id this layer makes; changing it would change every stored id.
const QUuid kIdNamespace = QUuid::fromString(QStringLiteral("{6f1d3c2a-8b4e-5a7f-9c0d-2e4b6a8c1f3d}"));

const QString kUsbClass = QStringLiteral("{36FC9E60-C465-11CF-8056-444553540000}");
const QString kPortsClass = QStringLiteral("{4D36E978-E325-11CE-BFC1-08002BE10318}");
const QString kUsbDeviceClass = QStringLiteral("{88BAE032-5A81-49F0-BC3D-A4FF138216D6}");
const QString kAudioEndpointClass = QStringLiteral("{C166523C-FE0C-4A94-A586-F1A80CFBBF3E}");

constexpr int kAudioClass = 0x01;
constexpr int kAudioControlSubClass = 0x01;
constexpr int kCdcClass = 0x02;
constexpr int kCdcDataClass = 0x0A;
constexpr qint32 kProblemDisabled = 22;
constexpr qint32 kProblemNoDriver = 28;

// A version 5 UUID is a hash of the namespace and the name, so the wording of each seed string
// counts as much as the namespace: altering a seed changes the ids made from it.
QUuid nameUuid(const QString& name) { return QUuid::createUuidV5(kIdNamespace, name); }

QString bareGuid(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

// A serial that can name an instance: printable ASCII without a comma (the rule USB stacks
// apply to serial numbers) and without the backslash that separates instance-id segments.
bool usableSerial(const QString& serial) {
    if (serial.isEmpty()) return false;
    return std::all_of(serial.cbegin(), serial.cend(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char(',') && c != QLatin1Char('\\');
    });
}

QStringView lastSegment(const QString& path) {
    // Without a slash lastIndexOf gives -1, so the whole path is returned. The view points into
    // the argument and must not outlive it.
    return QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isUnder(const QString& path, const QString& parent) {
    // The slash test keeps siblings apart: ".../1-21" starts with ".../1-2" but is not below it. A
    // path is not under itself.
    return path.size() > parent.size() && path.startsWith(parent) && path.at(parent.size()) == QLatin1Char('/');
}

// The id parts that a USB device shares with all its interface nodes.
struct DeviceIds {
    QString base;        // "USB\VID_xxxx&PID_xxxx"
    QString instanceId;  // base + "\" + serial segment
    QString container;   // braced GUID
    QString interfaceSegmentStem;
};

DeviceIds idsFor(const UsbDeviceFacts& d) {
    DeviceIds ids;
    // VID 0x1234, PID 0x00AB and serial "a1" give the instance id "USB\VID_1234&PID_00AB\A1"; with
    // no usable serial and a devpath ending in "/1-2" the last segment is "PORT-1-2".
    ids.base = QStringLiteral("USB\\VID_%1&PID_%2").arg(hex4Upper(d.vendorId), hex4Upper(d.productId));
    const QString serial = d.serial.trimmed();
    const bool hasSerial = usableSerial(serial);
    // With a usable serial the container id stays the same when the device moves to another port.
    // Without one it is tied to the devpath, which keeps two identical devices apart but changes
    // when one is moved.
    const QUuid container = hasSerial
        ? nameUuid(QStringLiteral("usb:%1:%2:%3").arg(hex4Upper(d.vendorId), hex4Upper(d.productId), serial))
        : nameUuid(QStringLiteral("usbpath:%1").arg(d.devpath));
    const QString segment = hasSerial ? serial.toUpper() : QStringLiteral("PORT-") + lastSegment(d.devpath).toString().toUpper();
    ids.instanceId = ids.base + QLatin1Char('\\') + segment;
    ids.container = container.toString(QUuid::WithBraces).toUpper();
    // Uses the first eight hex digits of the container id, so interfaces of different devices get
    // different segments; each interface node appends its number as four digits.
    ids.interfaceSegmentStem = QStringLiteral("7&%1&0&").arg(bareGuid(container).left(8).toUpper());
    return ids;
}

// The name a card's endpoints carry: the card's own, else its USB product's.
QString cardDisplayName(const SoundCardFacts& card, const QString& product) {
    // A name of spaces counts as missing, so the next choice is used.
    if (!card.name.trimmed().isEmpty()) return card.name.trimmed();
    if (!product.trimmed().isEmpty()) return product.trimmed();
    return QStringLiteral("Audio Device");
}

// Collects one snapshot and is meant for a single build(), which moves the result out. It keeps a
// reference to the facts, so they must outlive it.
class SnapshotBuilder {
public:
    explicit SnapshotBuilder(const LinuxDeviceFacts& facts) : facts_(facts) {}

    DeviceSnapshot build() {
        // Sorted by devpath so that the node order does not depend on the order in which the facts
        // were gathered. The comparison is by text, so "1-10" comes before "1-2".
        QList<UsbDeviceFacts> devices = facts_.usbDevices;
        std::sort(devices.begin(), devices.end(),
                  [](const UsbDeviceFacts& a, const UsbDeviceFacts& b) { return a.devpath < b.devpath; });
        // Holds addresses of elements in facts_.soundCards, which is why the loop below takes each
        // card by reference: a copy would have another address and would be added a second time.
        QList<const SoundCardFacts*> usbCards;
        for (const UsbDeviceFacts& d : devices) addUsbDevice(d, &usbCards);
        for (const SoundCardFacts& card : facts_.soundCards) {
            if (usbCards.contains(&card)) continue;
            // Such a card has no USB device to share a container with, so its container id and
            // endpoint seeds come from its own devpath.
            addEndpoints(card, nameUuid(QStringLiteral("card:%1").arg(card.devpath)), card.devpath, QString(),
                         cardDisplayName(card, QString()));
        }
        return std::move(snapshot_);
    }

private:
    void addUsbDevice(const UsbDeviceFacts& d, QList<const SoundCardFacts*>* usbCards) {
        const DeviceIds ids = idsFor(d);
        const QString rev = QStringLiteral("&REV_%1").arg(hex4Upper(d.bcdDevice));

        DeviceNode device;
        device.instanceId = ids.instanceId;
        // The more specific id with the revision comes first, then the general one; the interface
        // nodes keep the same order.
        device.hardwareIds = {ids.base + rev, ids.base};
        device.containerId = ids.container;
        device.classGuid = kUsbClass;
        device.friendlyName = d.product.trimmed();
        device.deviceDescription = QStringLiteral("USB Composite Device");
        if (!d.authorized) {
            device.hasProblem = true;
            device.problemNumber = kProblemDisabled;
        }
        // An index is kept because later appends may move the list's elements and would leave a
        // reference dangling.
        const qsizetype deviceIndex = snapshot_.nodes.size();
        snapshot_.nodes.append(device);

        QList<UsbInterfaceFacts> interfaces;
        for (const UsbInterfaceFacts& i : facts_.interfaces) {
            // Takes only this device's own interfaces, such as ".../1-2/1-2:1.0". For a hub at
            // ".../1-2", the interface ".../1-2/1-2.1/1-2.1:1.0" is also below it but two levels
            // down, and it belongs to the device behind the hub.
            if (lastSegment(i.devpath).contains(QLatin1Char(':')) && isUnder(i.devpath, d.devpath) &&
                i.devpath.count(QLatin1Char('/')) == d.devpath.count(QLatin1Char('/')) + 1) {
                interfaces.append(i);
            }
        }
        std::sort(interfaces.begin(), interfaces.end(),
                  [](const UsbInterfaceFacts& a, const UsbInterfaceFacts& b) { return a.number < b.number; });

        for (const UsbInterfaceFacts& i : interfaces) {
            const bool audioControl = i.interfaceClass == kAudioClass && i.interfaceSubClass == kAudioControlSubClass;
            // Audio streaming and CDC data interfaces belong to the function of their control
            // interface and get no node of their own.
            if ((i.interfaceClass == kAudioClass && !audioControl) || i.interfaceClass == kCdcDataClass) continue;
            // Interface 2 gives "&MI_02" and interface 10 gives "&MI_0A".
            const QString mi = QStringLiteral("&MI_%1").arg(i.number, 2, 16, QLatin1Char('0')).toUpper();
            DeviceNode node;
            node.instanceId = ids.base + mi + QLatin1Char('\\') + ids.interfaceSegmentStem +
                              hex4Upper(quint16(i.number));
            node.hardwareIds = {ids.base + rev + mi, ids.base + mi};
            node.containerId = ids.container;
            node.parentInstanceId = ids.instanceId;
            // Only audio control and CDC control interfaces are marked for a missing driver; an
            // interface of another class without one is reported as working.
            if ((audioControl || i.interfaceClass == kCdcClass) && i.driver.isEmpty()) {
                node.hasProblem = true;
                node.problemNumber = kProblemNoDriver;
            }
            const SoundCardFacts* card = nullptr;
            if (audioControl) {
                node.classGuid = kMediaClassGuid;
                node.deviceDescription = QStringLiteral("USB Audio Device");
                // The card is looked up by path below the control interface, as in
                // ".../1-2:1.0/sound/card1". Without one the node still appears, named after the
                // product, but gets no endpoints.
                card = cardUnder(i.devpath);
                node.friendlyName = card ? cardDisplayName(*card, d.product) : d.product.trimmed();
            } else if (i.interfaceClass == kCdcClass) {
                node.classGuid = kPortsClass;
                node.deviceDescription = QStringLiteral("USB Serial Device");
                const TtyFacts* tty = ttyUnder(i);
                // Only a control interface with a tty counts as a serial port. Without one the
                // node keeps an empty friendly name and stays out of comPortNodes.
                if (tty) {
                    node.friendlyName = QStringLiteral("USB Serial Device (%1)").arg(tty->devnode.trimmed());
                    snapshot_.comPortNodes.append(node.instanceId);
                }
            } else {
                node.classGuid = kUsbDeviceClass;
                node.deviceDescription = QStringLiteral("USB Input Device");
            }
            snapshot_.nodes[deviceIndex].children.append(node.instanceId);
            const qsizetype nodeIndex = snapshot_.nodes.size();
            snapshot_.nodes.append(node);
            if (card) {
                // Marks the card as used, so build() does not add it again as a card without a USB
                // device.
                usbCards->append(card);
                // A copy of the id, since addEndpoints appends to the node list while it still
                // needs the parent's text.
                const QString parent = snapshot_.nodes.at(nodeIndex).instanceId;
                const QStringList endpoints = addEndpoints(*card, QUuid::fromString(ids.container), d.devpath,
                                                           parent, cardDisplayName(*card, d.product));
                // Set through the index after the call, because the endpoint ids are known only
                // now and the appends may have moved the node.
                snapshot_.nodes[nodeIndex].children = endpoints;
            }
        }
    }

    const SoundCardFacts* cardUnder(const QString& interfacePath) const {
        for (const SoundCardFacts& c : facts_.soundCards) {
            if (isUnder(c.devpath, interfacePath)) return &c;
        }
        return nullptr;
    }

    // The ACM node that cdc-acm registers below its control interface.
    const TtyFacts* ttyUnder(const UsbInterfaceFacts& control) const {
        for (const TtyFacts& t : facts_.ttys) {
            // The name test passes over other tty nodes below the interface; the first match in
            // list order is used.
            if (lastSegment(t.devpath).startsWith(QLatin1String("ttyACM")) && isUnder(t.devpath, control.devpath)) return &t;
        }
        return nullptr;
    }

    // Adds the card's capture endpoints with their nodes; returns every endpoint node id of the
    // card, render ones included, as the children of its audio function.
    QStringList addEndpoints(const SoundCardFacts& card, const QUuid& container, const QString& usbPath,
                             const QString& parent, const QString& name) {
        QStringList children;
        // Counts capture PCMs only. With capture devices 0 and 2 the names are "Microphone (X)"
        // and "Microphone 2 (X)", whatever the PCM device numbers are.
        int captureCount = 0;
        for (const PcmFacts& pcm : card.pcms) {
            // The seed is the path plus the PCM device number, so endpoint GUIDs follow the port
            // even when the device has a serial. The ":render" ending keeps capture and playback
            // on the same device number from getting the same GUID.
            const QString seed = pcm.capture ? QStringLiteral("%1:%2").arg(usbPath).arg(pcm.device)
                                             : QStringLiteral("%1:%2:render").arg(usbPath).arg(pcm.device);
            const QString guid = nameUuid(seed).toString(QUuid::WithBraces);
            const QString id = (pcm.capture ? kCaptureEndpointPrefix : kRenderEndpointPrefix) + QLatin1Char('.') + guid;
            const QString instanceId = QStringLiteral("SWD\\MMDEVAPI\\%1").arg(id).toUpper();
            children.append(instanceId);
            // A render PCM contributes only its id to the children; it gets no node and no
            // endpoint entry.
            if (!pcm.capture) continue;
            ++captureCount;
            const QString friendly = captureCount == 1
                ? QStringLiteral("Microphone (%1)").arg(name)
                : QStringLiteral("Microphone %1 (%2)").arg(captureCount).arg(name);

            DeviceNode node;
            node.instanceId = instanceId;
            node.hardwareIds = {QStringLiteral("MMDEVAPI\\AudioEndpoints")};
            node.containerId = container.toString(QUuid::WithBraces).toUpper();
            node.classGuid = kAudioEndpointClass;
            node.parentInstanceId = parent;
            node.friendlyName = friendly;
            snapshot_.nodes.append(node);

            CaptureEndpoint e;
            // The id keeps the lower-case GUID that QUuid writes, while the instance id is
            // upper-cased; discovery normalises both before it compares them.
            e.id = id;
            e.state = EndpointActive;
            e.friendlyName = friendly;
            e.containerId = node.containerId;
            e.instanceId = instanceId;
            snapshot_.captureEndpoints.append(e);
            // The lower-case full id is the key that endpointRegistryFriendlyName builds for its
            // lookup.
            snapshot_.endpointRegistryNames.insert(id.toLower(), friendly);
        }
        return children;
    }

    // Also the owner of the cards that the pointers in build() refer to, so it must not change
    // while a build runs.
    const LinuxDeviceFacts& facts_;
    DeviceSnapshot snapshot_;
};

}  // namespace

DeviceSnapshot buildDeviceSnapshot(const LinuxDeviceFacts& facts) {
    // The builder lives only for this call, and the returned snapshot keeps no link to the facts.
    return SnapshotBuilder(facts).build();
}

}  // namespace kavo::device::linux_platform
