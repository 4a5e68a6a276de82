// The virtual microphone's names and module arguments, which of the server's modules are left
// behind by an earlier run of ours, and how a real microphone's ALSA PCM finds its source.

#include "apo/host/PulseNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

using namespace kavo::host::pulse;

namespace {
constexpr const char* kGuid = "{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}";
}

TEST(PulseNames, MicrophoneIsNamedAfterTheDevice) {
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
    const auto names = microphoneNamesFor(kGuid, "Microphone (Taluma M1)");
    EXPECT_EQ(names.source, "kavo.mic.3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60");
    EXPECT_EQ(names.sink, "kavo.mic.3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60.feed");
}

// A device name is text from outside: it must stay inside its quoted property value.
TEST(PulseNames, DeviceNameCannotAddModuleArguments) {
    const auto names = microphoneNamesFor(kGuid, "Microphone (X' master=evil.monitor source_name='y)");
    for (const std::string& args : {remapSourceArguments(names, 42), nullSinkArguments(names, 48000, 2, 42)}) {
        EXPECT_EQ(std::count(args.begin(), args.end(), '\''), 2) << args;
        EXPECT_EQ(std::count(args.begin(), args.end(), '"'), 2) << args;
        EXPECT_EQ(args.rfind('\''), args.size() - 1) << args;  // the properties close the arguments
        EXPECT_NE(args.find("kavo.engine.pid=42'"), std::string::npos) << args;
    }
    EXPECT_EQ(remapSourceArguments(names, 42).find("source_name=" + names.source + " master=" + names.sink + ".monitor "),
              0u);
}

TEST(PulseNames, OnlyModulesOfOursLeftBehindAreLeftOvers) {
    const auto names = microphoneNamesFor(kGuid, "Taluma M1");
    const pid_t self = 100, runningEngine = 200, gone = 300;
    const auto engineRuns = [&](pid_t pid) { return pid == self || pid == runningEngine; };
    const struct {
        std::string argument;
        bool leftOver;
    } cases[] = {
        {nullSinkArguments(names, 48000, 2, gone), true},                  // a crashed run's
        {remapSourceArguments(names, gone), true},
        {nullSinkArguments(names, 48000, 2, self), true},                  // ours, from a lost connection
        {nullSinkArguments(names, 48000, 2, runningEngine), false},        // another engine's, alive
        {"sink_name=" + names.sink + " rate=48000", false},                // without our mark
        {"sink_name=" + names.sink + "2 sink_properties=kavo.engine.pid=300", false},  // another name
        {"sink_name=somebody.else sink_properties=kavo.engine.pid=300", false},
        {"sink_name=" + names.sink + " sink_properties=kavo.engine.pid=x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLeftOver(c.argument, names, self, engineRuns), c.leftOver) << c.argument;
    EXPECT_FALSE(engineProcessRuns(::getpid()));  // the test program is no engine
}

TEST(PulseNames, AlsaPcmNamesGiveTheirCardAndTheMatchingSource) {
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
        ASSERT_EQ(ref.has_value(), c.card.has_value()) << c.pcm;
        if (!ref) continue;
        EXPECT_EQ(ref->card, *c.card) << c.pcm;
        EXPECT_EQ(ref->device, c.device) << c.pcm;
    }
    EXPECT_TRUE(sourceMatches(1, 0, "1", "0", false));
    EXPECT_TRUE(sourceMatches(1, -1, "1", nullptr, false));
    EXPECT_FALSE(sourceMatches(1, 0, "1", "0", true));   // a sink's monitor is no microphone
    EXPECT_FALSE(sourceMatches(1, 0, "1", "1", false));
    EXPECT_FALSE(sourceMatches(1, 0, "10", "0", false));
    EXPECT_FALSE(sourceMatches(1, -1, nullptr, nullptr, false));
}
