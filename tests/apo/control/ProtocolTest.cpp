/*
 * Checks how slash-separated setting paths are reduced to the tokens the effect applies, how such
 * tokens find a value in a JSON snapshot, and how incoming bytes are cut into lines. The path
 * cases go through `splitPath` and then `normalizeApplyPath`. The framer cases keep one
 * `LineFramer` across several chunks, because an unfinished or overlong line carries over from one
 * call to the next.
 */
#include "apo/control/ApoControlProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::apo::protocol {
namespace {

using Tokens = std::vector<std::string>;

TEST(ApplyPath, NormalisesProfileAndEqPaths) {
    // The profile prefix goes only when a module and a field follow it, so three tokens stay as
    // they are. The equaliser form is matched exactly, case included, and anything after the
    // band's field is cut off.
    const struct {
        const char* path;
        Tokens tokens;
    } cases[] = {
        {"profiles/P1/noise_gate/threshold_db", {"noise_gate", "threshold_db"}},
        {"profiles/P1/noise_gate", {"profiles", "P1", "noise_gate"}},
        {"EqChain/eqProfiles/Def_eq/bands/2/freq", {"EqChain", "bands", "2", "freq"}},
        {"profiles/P1/EqChain/eqProfiles/Def_eq/bands/2/freq/extra", {"EqChain", "bands", "2", "freq"}},
        {"eqchain/eqProfiles/Def_eq/bands/2/freq", {"eqchain", "eqProfiles", "Def_eq", "bands", "2", "freq"}},
        {"EqChain/eqProfiles/Def_eq/band/2/freq", {"EqChain", "eqProfiles", "Def_eq", "band", "2", "freq"}},
        {"//compressor///threshold_db/", {"compressor", "threshold_db"}},
        {"", {}},
        {"///", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeApplyPath(splitPath(c.path)), c.tokens) << c.path;
}

TEST(ApplyPath, LookupIndexesArraysWithDigitsOnly) {
    const auto snapshot = nlohmann::json::parse(R"({"a":[10,{"b":2}],"7":"hidden","m":{"x":1}})");
    ASSERT_NE(lookupPath(snapshot, {"a", "1", "b"}), nullptr);
    EXPECT_EQ(*lookupPath(snapshot, {"a", "1", "b"}), 2);
    EXPECT_EQ(lookupPath(snapshot, {"a", "2"}), nullptr);
    EXPECT_EQ(lookupPath(snapshot, {"7"}), nullptr);  // digits never name a member
    EXPECT_EQ(lookupPath(snapshot, {"m", "y"}), nullptr);
    // The index is too large for 64 bits and must count as not found instead of wrapping round to
    // a real element.
    EXPECT_EQ(lookupPath(snapshot, {"a", "99999999999999999999999"}), nullptr);
}

struct Collected {
    std::vector<std::string> lines;
    int oversize = 0;
};

void feedAll(LineFramer& framer, Collected& out, const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks)
        framer.feed(
            chunk.data(), chunk.size(), [&](const std::string& line) { out.lines.push_back(line); },
            [&] { ++out.oversize; });
}

TEST(LineFramer, CutsLinesAcrossReads) {
    LineFramer framer;
    Collected out;
    feedAll(framer, out, {"{\"a\":1}\r\n{\"b\"", ":2}\n\n\r\n{\"c\":3}\n{\"d\""});
    EXPECT_EQ(out.lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
    // The four bytes of `{"d"` wait for their newline.
    EXPECT_EQ(framer.pending(), 4u);
}

TEST(LineFramer, DropsOverlongLineWithoutBufferingIt) {
    LineFramer framer(16);
    Collected out;
    // The second chunk brings the line to 20 bytes, over the bound of 16. It is reported once,
    // however many chunks follow, and skipped up to the newline after "tail".
    feedAll(framer, out, {"short\n", std::string(10, 'x'), std::string(10, 'y'), std::string(1000, 'z')});
    EXPECT_EQ(out.oversize, 1);
    EXPECT_EQ(framer.pending(), 0u);  // the rest of the long line is not kept
    feedAll(framer, out, {"tail\nnext\n"});
    EXPECT_EQ(out.lines, (std::vector<std::string>{"short", "next"}));
    // Exactly the bound is still a line.
    feedAll(framer, out, {std::string(16, 'k') + "\n"});
    EXPECT_EQ(out.lines.back(), std::string(16, 'k'));
    EXPECT_EQ(out.oversize, 1);
}

}  // namespace
}  // namespace kavo::apo::protocol
