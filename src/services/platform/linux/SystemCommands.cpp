/*
 * Supplies a fixed table of read-only Linux queries about sound cards, USB devices, the kernel,
 * the distribution and the sound server. Each row pairs a relative text file name with an absolute
 * program path and its arguments; nothing is run here.
 */
#include "services/platform/SystemCommands.h"

namespace kavo::services {

// Arguments are separate list elements, so a new one needs its own string, as in "list", "short",
// "sources", not one string with spaces. The two rows ending in true set the last field
// explicitly; the others leave it at its default.
QList<SystemCommand> diagnosticsSystemCommands() {
    return {
        {QStringLiteral("system/sound-cards.txt"), QStringLiteral("/usr/bin/cat"), {QStringLiteral("/proc/asound/cards")}, 15000},
        {QStringLiteral("system/capture-devices.txt"), QStringLiteral("/usr/bin/arecord"), {QStringLiteral("-l")}, 15000},
        {QStringLiteral("system/usb-devices.txt"), QStringLiteral("/usr/bin/lsusb"), {}, 20000},
        {QStringLiteral("system/kernel.txt"), QStringLiteral("/usr/bin/uname"), {QStringLiteral("-a")}, 15000},
        {QStringLiteral("system/os-release.txt"), QStringLiteral("/usr/bin/cat"), {QStringLiteral("/etc/os-release")}, 15000},
        // PulseAudio, or PipeWire through its Pulse interface: where the virtual microphone lives.
        {QStringLiteral("system/sound-server.txt"), QStringLiteral("/usr/bin/pactl"), {QStringLiteral("info")}, 15000},
        {QStringLiteral("system/sound-sources.txt"), QStringLiteral("/usr/bin/pactl"),
         {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, 15000, true},
        {QStringLiteral("system/sound-sinks.txt"), QStringLiteral("/usr/bin/pactl"),
         {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, 15000, true},
    };
}

}  // namespace kavo::services
