// The line writer against the JSON library's own text for the same values: member order,
// number forms, escapes, nesting, and coming back to a mark.
#include "apo/control/JsonLineWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kavo::apo {
namespace {

using nlohmann::json;

// Writes `node` through the typed calls, the members of every object in reverse key order so
// the writer has to put them in order itself.
void write(JsonLineWriter& out, const json& node) {
    switch (node.type()) {
    case json::value_t::object: {
        out.beginObject();
        std::vector<std::string> keys;
        for (auto it = node.begin(); it != node.end(); ++it) keys.push_back(it.key());
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
            out.key(*k);
            write(out, node.at(*k));
        }
        out.endObject();
        break;
    }
    case json::value_t::array:
        out.beginArray();
        for (const auto& element : node) write(out, element);
        out.endArray();
        break;
    case json::value_t::string: out.value(node.get_ref<const std::string&>()); break;
    case json::value_t::boolean: out.value(node.get<bool>()); break;
    case json::value_t::number_integer: out.value(node.get<int64_t>()); break;
    case json::value_t::number_unsigned: out.value(node.get<uint64_t>()); break;
    case json::value_t::number_float: out.value(node.get<double>()); break;
    default: out.value(node); break;
    }
}

TEST(JsonLineWriter, WritesWhatTheLibraryDumps) {
    const double inf = std::numeric_limits<double>::infinity();
    const json cases[] = {
        json::array({0.0, -0.0, 1.0, -120.0, 0.1, 1e-5, 1e-4, 123456789012345680.0, 1e15, 1e16, 1e17, 1e21, 5e-324,
                     std::numeric_limits<double>::max(), 2.5e-7, -3.25, 48000.0}),
        json::array({double(0.1f), double(-120.0f), double(3.4028235e38f), double(1.17549435e-38f), double(0.333333f)}),
        json::array({std::nan(""), inf, -inf}),
        json::array({0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
        json::array({uint64_t{0}, uint64_t{48000}, std::numeric_limits<uint64_t>::max()}),
        json::array({true, false, json::array(), json::object()}),
        json::array({"", "plain", "quote\" back\\slash", "\n\r\t\b\f", std::string("\x01\x1f\x7f", 3),
                     "caf\xc3\xa9 \xe2\x82\xac", std::string(1, '\0')}),
        {{"b", 1}, {"a", {{"z", {1, 2, {{"y", 0.5}, {"x", "t"}}}}, {"m", json::object()}}}, {"B", true}, {"_", 2},
         {"a_b", 3}, {"ab", 4}, {"a", 5}},
        {{"delay", {{"totalMs", 1.25}}}, {"delay_ms", 1.25}, {"delay_total", 1.25}, {"deviceKey", "TalumaM1"}},
    };
    JsonLineWriter out;
    for (const json& c : cases) {
        out.clear();
        write(out, c);
        EXPECT_EQ(out.text(), c.dump()) << c.dump();
    }
    // Floats take the double they convert to, as a JSON value made from them does.
    out.clear();
    out.beginArray();
    for (const float f : {0.1f, -0.7f, 1e-7f, 16777217.0f}) out.value(f);
    out.endArray();
    EXPECT_EQ(out.text(), json::array({0.1f, -0.7f, 1e-7f, 16777217.0f}).dump());
}

TEST(JsonLineWriter, MembersMarksAndLines) {
    JsonLineWriter out;
    out.beginObject();
    out.member("b", 1);
    out.key("nested");
    out.beginObject();
    out.member("z", "last");
    EXPECT_FALSE(out.hasMember("b"));  // only the innermost object counts
    out.member("a", "first");
    EXPECT_TRUE(out.hasMember("a"));
    out.endObject();
    const JsonLineWriter::Mark mark = out.mark();
    out.member("c", 3);
    out.key("d");
    out.beginArray();
    out.value(1);
    out.rewind(mark);  // drops "c" and the unfinished "d"
    EXPECT_FALSE(out.hasMember("c"));
    EXPECT_TRUE(out.hasMember("nested"));
    out.member("a", 0);
    out.endObject();
    out.endLine();
    EXPECT_EQ(out.text(), R"({"a":0,"b":1,"nested":{"a":"first","z":"last"}})" "\n");

    out.clear();  // a new line, members as written
    out.beginObject();
    out.member("k", json({{"y", 1}, {"x", 2}}));
    out.endObject();
    EXPECT_EQ(out.text(), R"({"k":{"x":2,"y":1}})");
}

}  // namespace
}  // namespace kavo::apo
