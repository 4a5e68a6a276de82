// The virtual microphone's names and module arguments, which of the server's modules are left
// behind by an earlier run of ours, and how a real microphone's ALSA PCM finds its source.

#include "apo/host/PulseNames.h"
#include "apo/host/RouteNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

using namespace kavo::host::pulse;

namespace {
// Upper case and in braces, so the tests also show that source names and route lookups do not
// depend on that form.
constexpr const char* kGuid = "{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}";
}

TEST(PulseNames, MicrophoneIsNamedAfterTheDevice) {
    // Only the outer "Microphone (...)" is taken off: "2- USB Mic (Rev B)" keeps its own brackets.
    // Tabs, quotes and backslashes are dropped, which turns the last name into MicABs.
    const struct {
        const char* friendlyName;
        const char* description;
    } cases[] = {
        {"Microphone (Taluma M1)", "Taluma M1 (Kavo)"},
        {"Taluma M1", "Taluma M1 (Kavo)"},
        {"Microphone (2- USB Mic (Rev B))", "2- USB Mic (Rev B) (Kavo)"},
        {"", "Microphone (Kavo)"},
        {"Mic\t\"A\\B's\"", "MicABs (Kavo)"},
    };
    for (const auto& c : cases) EXPECT_EQ(microphoneNamesFor(kGuid, c.friendlyName).description, c.description) << c.friendlyName;
    // The source name is built from the GUID, lower-cased and without braces, not from the
    // friendly name, so programs can keep using it when the description changes.
    EXPECT_EQ(microphoneNamesFor(kGuid, "Microphone (Taluma M1)").source, "kavo.mic.3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60");

    // The name the user gave the device wins, as it stands (no bracket is taken apart).
    const struct {
        // Cleaning comes before the choice: a display name made only of spaces, a quote and a
        // backslash has nothing left, so the friendly name is used instead. Otherwise outer spaces
        // are trimmed and quotes dropped.
        const char* displayName;
        const char* description;
    } named[] = {
        {"Podcast mic (left)", "Podcast mic (left) (Kavo)"},
        {"  Desk \"One\"  ", "Desk One (Kavo)"},
        {"", "Taluma M1 (Kavo)"},
        {" '\\ ", "Taluma M1 (Kavo)"},
    };
    for (const auto& c : named)
        EXPECT_EQ(microphoneNamesFor(kGuid, "Microphone (Taluma M1)", c.displayName).description, c.description)
            << c.displayName;
}

TEST(PulseNames, TheRouteFileGivesTheDeviceNameOfTheEndpoint) {
    // The wanted endpoint comes second and is written in lower case, so neither taking the first
    // route nor comparing case exactly would find "Desk mic".
    const std::string routes = R"J({"version": 1, "routes": [
        {"endpointId": "{0.0.1.00000000}.{aaaaaaaa-0000-0000-0000-000000000000}", "displayName": "Other"},
        {"endpointId": "{0.0.1.00000000}.{3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60}", "displayName": "Desk mic"}]})J";
    // The GUID matches with or without braces. An unknown device, a displayName that is a number,
    // routes that are not an array and text that is not JSON each give an empty name instead of an
    // error.
    const struct {
        std::string text;
        const char* guid;
        const char* name;
    } cases[] = {
        {routes, kGuid, "Desk mic"},
        {routes, "3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60", "Desk mic"},
        {routes, "{bbbbbbbb-0000-0000-0000-000000000000}", ""},
        {R"J({"routes": [{"endpointId": "{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}", "displayName": 7}]})J", kGuid, ""},
        {R"J({"routes": {"endpointId": "x"}})J", kGuid, ""},
        {"not json", kGuid, ""},
        {routes, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kavo::host::routeDisplayName(c.text, c.guid), c.name) << c.text << " " << c.guid;
}

// A device name is text from outside: it must stay inside its quoted property value.
TEST(PulseNames, DeviceNameCannotAddModuleArguments) {
    // If its quotes survived, this name would close the property value early, and master= and a
    // second source_name= would be read as module arguments.
    const auto names = microphoneNamesFor(kGuid, "Microphone (X' master=evil.monitor source_name='y)");
    const std::string args = pipeSourceArguments(names, "/run/user/1/kavo.fifo", 48000, 2, 42);
    // One pair of single quotes encloses all the properties. Of the four double quotes, two belong
    // to the file path and two come after the format.
    EXPECT_EQ(std::count(args.begin(), args.end(), '\''), 2) << args;
    EXPECT_EQ(std::count(args.begin(), args.end(), '"'), 4) << args;
    EXPECT_EQ(args.rfind('\''), args.size() - 1) << args;  // the properties close the arguments
    EXPECT_NE(args.find("kavo.engine.pid=42'"), std::string::npos) << args;
    // Position 0 pins the start of the string as well as its content; a match further along would
    // fail.
    EXPECT_EQ(args.find("source_name=" + names.source + " file=\"/run/user/1/kavo.fifo\" rate=48000 channels=2 "
                        "format=float32le "),
              0u)
        << args;
}

TEST(PulseNames, OnlyModulesOfOursLeftBehindAreLeftOvers) {
    const auto names = microphoneNamesFor(kGuid, "Taluma M1");
    const pid_t self = 100, runningEngine = 200, gone = 300;
    // Stands in for the real process check, so the pids are made up. It reports self as running,
    // which makes the second case meaningful: a module with our own pid is left over although that
    // process is alive.
    const auto engineRuns = [&](pid_t pid) { return pid == self || pid == runningEngine; };
    const struct {
        std::string argument;
        bool leftOver;
    } cases[] = {
        {pipeSourceArguments(names, "/f", 48000, 2, gone), true},              // a crashed run's
        {pipeSourceArguments(names, "/f", 48000, 2, self), true},              // ours, from a lost connection
        {pipeSourceArguments(names, "/f", 48000, 2, runningEngine), false},    // another engine's, alive
        {"source_name=" + names.source + " rate=48000", false},                // without our mark
        {"source_name=" + names.source + "2 source_properties=kavo.engine.pid=300", false},  // another name
        {"source_name=somebody.else source_properties=kavo.engine.pid=300", false},
        {"source_name=" + names.source + " source_properties=kavo.engine.pid=x", false},
    };
    // A module is left over only if its source name matches in full, so a trailing 2 rules it out,
    // and its mark holds a readable pid that is either self or no running engine. For example, 300
    // fails engineRuns and is left over, while 200 passes and is kept.
    for (const auto& c : cases) EXPECT_EQ(isLeftOver(c.argument, names, self, engineRuns), c.leftOver) << c.argument;
    // This pid is certainly alive, so the check must look at which program it is. Otherwise a pid
    // reused by some other program would keep a crashed run's module in place.
    EXPECT_FALSE(engineProcessRuns(::getpid()));  // the test program is no engine
}

TEST(PulseNames, AlsaPcmNamesGiveTheirCardAndTheMatchingSource) {
    // A device of -1 means the PCM name gives none, as in "hw:3". Names without a card, "hw:"
    // among them, give no reference at all.
    const struct {
        const char* pcm;
        std::optional<std::string> card;
        int device;
    } cases[] = {
        {"hw:1,0", "1", 0},           {"plughw:CARD=M1,DEV=2", "M1", 2}, {"sysdefault:M1", "M1", -1},
        {"front:CARD=M1", "M1", -1},  {"hw:3", "3", -1},                 {"default", std::nullopt, -1},
        {"null", std::nullopt, -1},   {"hw:", std::nullopt, -1},
    };
    for (const auto& c : cases) {
        const auto ref = alsaCardOf(c.pcm);
        // Has to be fatal: the lines below dereference both optionals, and after the check one
        // test for an empty ref covers both.
        ASSERT_EQ(ref.has_value(), c.card.has_value()) << c.pcm;
        if (!ref) continue;
        EXPECT_EQ(ref->card, *c.card) << c.pcm;
        EXPECT_EQ(ref->device, c.device) << c.pcm;
    }
    EXPECT_TRUE(sourceMatches(1, 0, "1", "0", false));
    // With device -1 the card alone decides, even for a source that states no device.
    EXPECT_TRUE(sourceMatches(1, -1, "1", nullptr, false));
    EXPECT_FALSE(sourceMatches(1, 0, "1", "0", true));   // a sink's monitor is no microphone
    EXPECT_FALSE(sourceMatches(1, 0, "1", "1", false));
    // Cards are compared whole, so 1 does not match "10" by its first digit.
    EXPECT_FALSE(sourceMatches(1, 0, "10", "0", false));
    // A source without a card matches nothing, even when the device is left open.
    EXPECT_FALSE(sourceMatches(1, -1, nullptr, nullptr, false));
}
