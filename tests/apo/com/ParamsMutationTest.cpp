// Parameter files as a hostile or broken writer could leave them: the demo file with every
// stage on, then in each of 2000 copies a few numbers replaced by extreme values (±1e6, ±1e30,
// ±1e300 which no float holds, tiny, zero, negative). Loaded one after another into one
// running effect, with three blocks of voice after each load: no block may hold a sample that
// is not finite. (Before the band clamps and the units' recovery, 16 of 2000 did.)

#include "ChainHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kavo::apo {
namespace {

using nlohmann::json;

void numberLeaves(json& node, std::vector<json*>& out) {
    if (node.is_number()) out.push_back(&node);
    else if (node.is_structured())
        for (auto& child : node) numberLeaves(child, out);
}

void everyEnableOn(json& node) {
    if (!node.is_object()) return;
    for (auto& [key, value] : node.items()) {
        if (key == "enable" && value.is_number()) value = 1;
        else if (key == "enable" && value.is_boolean()) value = true;
        else everyEnableOn(value);
    }
    if (node.contains("bands"))
        for (auto& band : node["bands"]) band["enable"] = true;
}

TEST(ParamsMutation, NoLoadedFileMakesTheChainOutputNonFiniteAudio) {
    std::ifstream in(KAVO_DEMO_PARAMS);
    ASSERT_TRUE(in) << KAVO_DEMO_PARAMS;
    json demo = json::parse(in);
    everyEnableOn(demo);

    test::ChainHarness h;
    h.writeParams(demo);
    ASSERT_TRUE(h.start(48000, 2));
    const auto voice = test::voiceLike(48000, 480 * 3, 2);
    std::vector<float> out(voice.size());

    const double extremes[] = {1e6, -1e6, 1e30, -1e30, 1e300, -1e300, 1e-30, 0.0, -1.0, 65536.0};
    std::mt19937 random(36);
    int nonFinite = 0;
    for (int file = 0; file < 2000; ++file) {
        json mutated = demo;
        std::vector<json*> leaves;
        numberLeaves(mutated, leaves);
        const int changes = 1 + int(random() % 4);
        for (int c = 0; c < changes; ++c)
            *leaves[random() % leaves.size()] = extremes[random() % std::size(extremes)];
        h.writeParams(mutated);
        h.effect()->LoadParams();
        for (std::size_t at = 0; at < voice.size(); at += 960) h.process(&voice[at], &out[at]);
        bool finite = true;
        for (float x : out) finite = finite && std::isfinite(x);
        if (!finite) {
            ++nonFinite;
            ADD_FAILURE() << "file " << file << ": " << mutated.dump();
            if (nonFinite >= 3) break;
        }
    }
    EXPECT_EQ(nonFinite, 0);
}

}  // namespace
}  // namespace kavo::apo
