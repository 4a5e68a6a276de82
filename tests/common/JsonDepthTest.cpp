/*
 * Feeds short texts and generated deep ones to the nesting check, which scans raw characters and
 * does not require valid JSON. The first test compares verdicts at chosen limits, the second the
 * reported position.
 */
#include "common/JsonDepth.h"

#include "DeepJson.h"

#include <gtest/gtest.h>

namespace {

using kavo::jsonNestingWithin;
using kavo::kMaxJsonDepth;
using kavo::test::nestedJsonArrays;

// A depth equal to the limit still passes, and text without brackets passes even at limit 0.
TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    const std::string deepest = nestedJsonArrays(kMaxJsonDepth);
    const std::string tooDeep = nestedJsonArrays(kMaxJsonDepth + 1);
    const struct {
        std::string text;
        int limit;
        bool within;
    } cases[] = {
        {"", 1, true},
        {"42", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {R"({"a":[1,{"b":2}]})", 3, true},
        {R"({"a":[1,{"b":2}]})", 2, false},
        {R"({"a":"[[[[{{{{"})", 1, true},             // brackets inside a string
        {R"({"a":"\"[[[[", "b":1})", 1, true},         // an escaped quote does not end the string
        {R"({"a":"\\", "b":[[1]]})", 2, false},        // an escaped backslash does
        {R"([1],[2],[3])", 1, true},                   // depth, not the count of brackets
        {"]]]]][", 1, true},                           // stray closers never go below zero
        {deepest, kMaxJsonDepth, true},
        {tooDeep, kMaxJsonDepth, false},
        {R"({"x":)" + tooDeep + "}", kMaxJsonDepth, false},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonNestingWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
}

TEST(JsonDepth, ReportsTheFirstBracketTooMany) {
    std::size_t at = 0;
    EXPECT_FALSE(jsonNestingWithin(R"({"a": [[1]]})", 2, &at));
    // The position counts from 0: the brackets stand at 0, 6 and 7, and the one at 7 opens the
    // third level.
    EXPECT_EQ(at, 7u);
    EXPECT_FALSE(jsonNestingWithin(std::string(100000, '['), kMaxJsonDepth, &at));
    // In a run of opening brackets, index n opens level n + 1, so the first one over the limit
    // sits at the limit itself.
    EXPECT_EQ(at, std::size_t(kMaxJsonDepth));
}

}  // namespace
