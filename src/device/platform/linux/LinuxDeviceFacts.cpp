/*
 * Writes device facts as text blocks and reads them back. The writer emits one block per record,
 * and the reader goes line by line, remembering which kind of block it is in and filling the
 * record last appended to that kind's list. The two sides share the key names and number bases, so
 * a change to one needs the same change to the other. Reading is all or nothing: the first bad
 * line empties the result.
 */
#include "device/platform/linux/LinuxDeviceFacts.h"

#include <QStringList>

namespace kavo::device::linux_platform {

namespace {

// The width is a minimum with zeros in front: 9 at width 2 gives "09", while a larger number keeps
// all its digits.
QString hex(int value, int width) {
    return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0'));
}

void line(QString* out, const char* key, const QString& value) {
    *out += QLatin1String(key) + QLatin1Char('=') + value + QLatin1Char('\n');
}

// Values are single-line; a line break inside one would start a new key.
QString oneLine(QString value) {
    // Each break character becomes one space, so "\r\n" turns into two.
    return value.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
}

// Leaves *out alone on failure, so the interface fields keep their defaults until the caller
// rejects the text.
bool parseHex(const QString& text, int* out) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 16);
    if (ok) *out = v;
    return ok;
}

bool parsePcm(const QString& value, bool capture, PcmFacts* out) {
    // Only the first colon separates, so "0:USB Audio: Mic" is device 0 with the name "USB Audio:
    // Mic". Without a colon the whole value must be the device number, and the name stays empty.
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    bool ok = false;
    out->device = value.left(colon < 0 ? value.size() : colon).trimmed().toInt(&ok);
    out->capture = capture;
    out->name = colon < 0 ? QString() : value.mid(colon + 1).trimmed();
    // Negative device numbers are refused along with text that is no number.
    return ok && out->device >= 0;
}

}  // namespace

QString factsToText(const LinuxDeviceFacts& facts) {
    QString out;
    for (const UsbDeviceFacts& d : facts.usbDevices) {
        out += QStringLiteral("[usb_device]\n");
        line(&out, "devpath", oneLine(d.devpath));
        line(&out, "idVendor", hex(d.vendorId, 4));
        line(&out, "idProduct", hex(d.productId, 4));
        line(&out, "bcdDevice", hex(d.bcdDevice, 4));
        // Empty optional values are left out; the reader then keeps the field's empty default, so
        // the result is the same.
        if (!d.serial.isEmpty()) line(&out, "serial", oneLine(d.serial));
        if (!d.product.isEmpty()) line(&out, "product", oneLine(d.product));
        if (!d.manufacturer.isEmpty()) line(&out, "manufacturer", oneLine(d.manufacturer));
        // Written even when true, so the recording does not depend on the reader's default.
        line(&out, "authorized", d.authorized ? QStringLiteral("1") : QStringLiteral("0"));
        out += QLatin1Char('\n');
    }
    for (const UsbInterfaceFacts& i : facts.interfaces) {
        out += QStringLiteral("[usb_interface]\n");
        line(&out, "devpath", oneLine(i.devpath));
        line(&out, "bInterfaceNumber", hex(i.number, 2));
        line(&out, "bInterfaceClass", hex(i.interfaceClass, 2));
        line(&out, "bInterfaceSubClass", hex(i.interfaceSubClass, 2));
        if (!i.driver.isEmpty()) line(&out, "driver", oneLine(i.driver));
        out += QLatin1Char('\n');
    }
    for (const SoundCardFacts& c : facts.soundCards) {
        out += QStringLiteral("[sound_card]\n");
        line(&out, "devpath", oneLine(c.devpath));
        line(&out, "number", QString::number(c.number));
        line(&out, "name", oneLine(c.name));
        // One line per PCM in list order; the reader appends in the same order, and the snapshot
        // numbers a card's microphones by it.
        for (const PcmFacts& p : c.pcms) {
            line(&out, p.capture ? "capture" : "playback",
                 QStringLiteral("%1:%2").arg(p.device).arg(oneLine(p.name)));
        }
        out += QLatin1Char('\n');
    }
    for (const TtyFacts& t : facts.ttys) {
        out += QStringLiteral("[tty]\n");
        line(&out, "devpath", oneLine(t.devpath));
        line(&out, "devnode", oneLine(t.devnode));
        out += QLatin1Char('\n');
    }
    return out;
}

bool factsFromText(const QString& text, LinuxDeviceFacts* facts, QString* error) {
    *facts = {};
    // None means that no header has been seen yet and a value is an error; Ignored means that the
    // block has an unknown kind and its values are skipped.
    enum class Kind { None, Ignored, Device, Interface, Card, Tty } kind = Kind::None;
    int lineNumber = 0;
    // Clears whatever was filled so far, so a caller that overlooks the result does not work with
    // half a recording.
    auto fail = [&](const QString& why) {
        if (error) *error = QStringLiteral("line %1: %2").arg(lineNumber).arg(why);
        *facts = {};
        return false;
    };
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        ++lineNumber;
        // Trimming also removes the carriage return of files with Windows line ends.
        const QString l = raw.trimmed();
        if (l.isEmpty() || l.startsWith(QLatin1Char('#'))) continue;
        // Tested before the search for '=', so a bracketed line is a header even if it contains
        // one.
        if (l.startsWith(QLatin1Char('[')) && l.endsWith(QLatin1Char(']'))) {
            const QString name = l.mid(1, l.size() - 2).trimmed();
            if (name == QLatin1String("usb_device")) {
                kind = Kind::Device;
                // The record exists from its header on, which is what makes last() valid in the
                // switch below. A header with no values leaves a record with default fields.
                facts->usbDevices.append(UsbDeviceFacts{});
            } else if (name == QLatin1String("usb_interface")) {
                kind = Kind::Interface;
                facts->interfaces.append(UsbInterfaceFacts{});
            } else if (name == QLatin1String("sound_card")) {
                kind = Kind::Card;
                facts->soundCards.append(SoundCardFacts{});
            } else if (name == QLatin1String("tty")) {
                kind = Kind::Tty;
                facts->ttys.append(TtyFacts{});
            } else {
                kind = Kind::Ignored;
            }
            continue;
        }
        const qsizetype eq = l.indexOf(QLatin1Char('='));
        // Refuses a line without '=' and one with an empty key. This holds inside ignored blocks
        // too, so an unknown kind must still consist of key=value lines.
        if (eq <= 0) return fail(QStringLiteral("expected key=value"));
        if (kind == Kind::None) return fail(QStringLiteral("value outside a block"));
        const QString key = l.left(eq).trimmed();
        // Everything after the first '=' is the value, so it may contain more of them. Spaces
        // around it are lost.
        const QString value = l.mid(eq + 1).trimmed();
        bool ok = true;
        int number = 0;
        switch (kind) {
        case Kind::Device: {
            UsbDeviceFacts& d = facts->usbDevices.last();
            // A key that matches no branch leaves ok true and is passed over; the other kinds do
            // the same.
            if (key == QLatin1String("devpath")) d.devpath = value;
            else if (key == QLatin1String("idVendor")) { ok = parseHex(value, &number); d.vendorId = quint16(number); }
            else if (key == QLatin1String("idProduct")) { ok = parseHex(value, &number); d.productId = quint16(number); }
            else if (key == QLatin1String("bcdDevice")) { ok = parseHex(value, &number); d.bcdDevice = quint16(number); }
            else if (key == QLatin1String("serial")) d.serial = value;
            else if (key == QLatin1String("product")) d.product = value;
            else if (key == QLatin1String("manufacturer")) d.manufacturer = value;
            else if (key == QLatin1String("authorized")) d.authorized = value != QLatin1String("0");
            break;
        }
        case Kind::Interface: {
            UsbInterfaceFacts& i = facts->interfaces.last();
            if (key == QLatin1String("devpath")) i.devpath = value;
            else if (key == QLatin1String("bInterfaceNumber")) ok = parseHex(value, &i.number);
            else if (key == QLatin1String("bInterfaceClass")) ok = parseHex(value, &i.interfaceClass);
            else if (key == QLatin1String("bInterfaceSubClass")) ok = parseHex(value, &i.interfaceSubClass);
            else if (key == QLatin1String("driver")) i.driver = value;
            break;
        }
        case Kind::Card: {
            SoundCardFacts& c = facts->soundCards.last();
            // The card number is decimal, unlike the hexadecimal USB fields.
            if (key == QLatin1String("devpath")) c.devpath = value;
            else if (key == QLatin1String("number")) c.number = value.toInt(&ok);
            else if (key == QLatin1String("name")) c.name = value;
            else if (key == QLatin1String("capture") || key == QLatin1String("playback")) {
                PcmFacts p;
                ok = parsePcm(value, key == QLatin1String("capture"), &p);
                // A PCM joins the card only when its device number parsed; otherwise the check
                // after the switch rejects the text.
                if (ok) c.pcms.append(p);
            }
            break;
        }
        case Kind::Tty: {
            TtyFacts& t = facts->ttys.last();
            if (key == QLatin1String("devpath")) t.devpath = value;
            else if (key == QLatin1String("devnode")) t.devnode = value;
            break;
        }
        case Kind::None:
        case Kind::Ignored:
            break;
        }
        if (!ok) return fail(QStringLiteral("bad value for %1").arg(key));
    }
    return true;
}

}  // namespace kavo::device::linux_platform
