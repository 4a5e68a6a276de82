// A reload of apo_params.json while the voice runs, as heard: the same voice goes through the
// effect with every unit on, once without reloads and once with a reload every 300 ms. A
// reload that changes nothing changes no sample; one that changes a value of every unit (the
// limiter's look-ahead among them, which needs a new limiter) leaves no step, no gap of
// silence and no unprocessed block behind, also when the reloads are signalled while the
// stream runs in real time.

#include "ChainHarness.h"

#include "apo/platform/ConfigChangeEvent.h"
#include "common/FolderRoots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace kavo;
using nlohmann::json;

namespace {

constexpr UINT32 kRate = 48000, kChannels = 2;
constexpr UINT32 kBlock = kRate / 100;
constexpr int kReloadBlocks = 30;  // every 300 ms

// Every unit on with values a voice setting would hold.
json voiceSettings() {
    json p = test::chainParams(true, true);
    p["noise_gate"].update({{"threshold_db", -45}, {"relative_threshold_enable", 0}});
    p["compressor"].update({{"threshold_db", -24}, {"ratio", 3}});
    p["limiter"].update({{"threshold_db", -6}, {"ceiling_dbFs", -3}, {"lookahead_ms", 2}});
    p["de_popper"].update({{"trigger_db", -30}});
    p["de_esser"].update({{"threshold_db", -30}});
    p["auto_gain"].update({{"target_voice_db", -30}});
    p["ir_reverb"].update({{"mix", 0.14}});
    p["reverb_compressor"].update({{"amount", 1.0}});
    return p;
}

// One value of every unit moved a little; the limiter gets a longer look-ahead.
json voiceSettingsChanged() {
    json p = voiceSettings();
    p["EqChain"]["bands"][0]["gainDb"] = 10;
    p["noise_gate"]["threshold_db"] = -47;
    p["compressor"]["threshold_db"] = -23;
    p["limiter"]["lookahead_ms"] = 3;
    p["de_popper"]["trigger_db"] = -29;
    p["de_esser"]["threshold_db"] = -29;
    p["auto_gain"]["target_voice_db"] = -31;
    p["ir_reverb"]["mix"] = 0.12;
    p["reverb_compressor"]["amount"] = 0.9;
    return p;
}

struct Render {
    std::vector<float> output;
    std::vector<std::size_t> reloads;  // the first frame after each reload
};

// The voice through a fresh effect that starts on `first`; before every block with
// `reload(block)` true, the file is rewritten by `settings(reloadIndex)` and loaded.
Render render(const std::vector<float>& voice, const json& first, const std::function<json(int)>& settings,
              const std::function<bool(std::size_t)>& reload) {
    test::ChainHarness h;
    h.writeParams(first);
    EXPECT_TRUE(h.start(kRate, kChannels));
    Render r;
    r.output.resize(voice.size());
    const std::size_t block = std::size_t(kBlock) * kChannels;
    int loads = 0;
    for (std::size_t at = 0, n = 0; at + block <= voice.size(); at += block, ++n) {
        if (reload(n)) {
            h.writeParams(settings(loads++));
            h.effect()->LoadParams();
            r.reloads.push_back(at / kChannels);
        }
        h.process(&voice[at], &r.output[at]);
    }
    return r;
}

bool every300ms(std::size_t block) { return block > 0 && block % kReloadBlocks == 0; }

// The largest third difference of one channel over frames [from, to).
double thirdDifference(const std::vector<float>& x, UINT32 channel, std::size_t from, std::size_t to) {
    double largest = 0.0;
    for (std::size_t f = std::max<std::size_t>(from, 3); f < to && f < x.size() / kChannels; ++f) {
        const auto at = [&](std::size_t i) { return double(x[i * kChannels + channel]); };
        largest = std::max(largest, std::fabs(at(f) - 3 * at(f - 1) + 3 * at(f - 2) - at(f - 3)));
    }
    return largest;
}

// The longest run of exact zeros of one channel, in frames, from `from` on.
std::size_t longestZeroRun(const std::vector<float>& x, UINT32 channel, std::size_t from) {
    std::size_t run = 0, longest = 0;
    for (std::size_t f = from; f < x.size() / kChannels; ++f) {
        run = x[f * kChannels + channel] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class Reload : public ::testing::Test {
protected:
    // Six seconds of syllables over a little noise: every reload meets voice or a pause.
    const std::vector<float> voice = test::voiceLike(kRate, 6 * kRate, kChannels);
    const Render steady = render(voice, voiceSettings(), {}, [](std::size_t) { return false; });
};

TEST_F(Reload, AReloadThatChangesNothingChangesNoSample) {
    const Render reloaded = render(voice, voiceSettings(), [](int) { return voiceSettings(); }, every300ms);
    ASSERT_GT(reloaded.reloads.size(), 15u);
    ASSERT_EQ(reloaded.output.size(), steady.output.size());
    std::size_t first = reloaded.output.size();
    for (std::size_t i = 0; i < reloaded.output.size(); ++i)
        if (reloaded.output[i] != steady.output[i]) {
            first = i;
            break;
        }
    EXPECT_EQ(first, reloaded.output.size()) << "first differing frame " << first / kChannels;
}

TEST_F(Reload, AReloadThatChangesEveryUnitLeavesNoStepGapOrUnprocessedBlock) {
    // Back and forth between the two settings, so every reload changes every unit.
    const Render changed = render(
        voice, voiceSettings(), [](int n) { return n % 2 == 0 ? voiceSettingsChanged() : voiceSettings(); },
        every300ms);
    ASSERT_GT(changed.reloads.size(), 15u);
    const std::size_t near = kRate / 20;  // 50 ms after a reload: the fades and the hand-over
    for (const std::size_t at : changed.reloads) {
        for (UINT32 c = 0; c < kChannels; ++c) {
            const double reference = thirdDifference(steady.output, c, at - kBlock, at + near);
            EXPECT_LE(thirdDifference(changed.output, c, at - kBlock, at + near), 1.5 * reference + 1e-6)
                << "reload at frame " << at << " channel " << c;
        }
    }
    // Past the stream's own start, whose delay lines begin empty.
    const std::size_t settled = kRate / 2;
    for (UINT32 c = 0; c < kChannels; ++c) EXPECT_LT(longestZeroRun(changed.output, c, settled), kRate / 1000);
    const std::size_t block = std::size_t(kBlock) * kChannels;
    for (std::size_t at = settled * kChannels; at + block <= voice.size(); at += block)
        EXPECT_NE(std::memcmp(&voice[at], &changed.output[at], block * sizeof(float)), 0)
            << "block at frame " << at / kChannels << " left unprocessed";
}

// The file's switches fade as the page's do: a unit the file turns off is faded out, not cut.
TEST_F(Reload, AUnitTheFileSwitchesFadesLikeALiveSwitch) {
    const Render switched = render(
        voice, voiceSettings(),
        [](int n) {
            json p = voiceSettings();
            for (const char* unit : {"compressor", "de_esser", "ir_reverb"}) p[unit]["enable"] = n % 2;
            return p;
        },
        every300ms);
    const std::size_t near = kRate / 20;
    for (const std::size_t at : switched.reloads)
        for (UINT32 c = 0; c < kChannels; ++c)
            EXPECT_LE(thirdDifference(switched.output, c, at - kBlock, at + near),
                      1.5 * thirdDifference(steady.output, c, at - kBlock, at + near) + 1e-6)
                << "reload at frame " << at << " channel " << c;
}

// Reloads signalled by another program while the stream runs at its real pace: the listener
// swaps the new configuration in between two blocks, so every block goes through the chain.
TEST(ReloadWhileRunning, SignalledReloadsLeaveNoBlockUnprocessed) {
    test::ChainHarness h;
    h.writeParams(voiceSettings());
    ASSERT_TRUE(h.start(kRate, kChannels));
    const std::vector<float> voice = test::voiceLike(kRate, 3 * kRate, kChannels);  // looped
    const std::size_t block = std::size_t(kBlock) * kChannels;
    std::atomic<bool> stop{false};
    std::atomic<int> unprocessed{0}, blocks{0};
    std::thread stream([&] {
        std::vector<float> out(block);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t n = 0; !stop; ++n) {
            const float* in = &voice[(n * block) % voice.size()];
            h.process(in, out.data());
            // Past the first half second, whose delay lines begin empty.
            if (n >= 50 && std::memcmp(in, out.data(), block * sizeof(float)) == 0) ++unprocessed;
            ++blocks;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    const auto event = roots::namedObjectPath("Global\\Kavo_ApoParams_Changed");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (int i = 0; i <= 20; ++i) {
        h.writeParams(i % 2 == 0 ? voiceSettingsChanged() : voiceSettings());
        ASSERT_TRUE(apo::signalConfigChange(event));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The last file (the changed one, with its 3 ms look-ahead) is the one running.
    const bool loaded = [&] {
        for (int i = 0; i < 500; ++i) {
            const auto latency = h.effect()->BuildRuntimeSnapshot()["limiter"]["latency_ms"];
            if (latency.is_number() && std::fabs(latency.get<double>() - 3.0) < 0.05) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }();
    stop = true;
    stream.join();
    EXPECT_TRUE(loaded) << "the listener did not load the last file";
    EXPECT_GT(blocks.load(), 300);
    EXPECT_EQ(unprocessed.load(), 0) << "blocks left the effect unprocessed";
}

}  // namespace
