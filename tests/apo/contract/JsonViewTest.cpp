// The typed JSON view, the process-wide parameter store and the pipe value coercions.

#include "TempRoots.h"

#include "apo/contract/ApoParamsStore.h"
#include "apo/contract/JsonView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

using namespace kavo;
using nlohmann::json;

namespace {

// Views keep a pointer to this document, so it has to outlive them. "big" is 2^32 + 1, a number
// whose low 32 bits are 1.
const json kDoc = json::parse(R"({
  "t": true, "f": false, "one": 1, "two": 2, "neg": -3, "big": 4294967297, "half": 0.5, "onef": 1.0,
  "str": "12", "nul": null, "obj": {"inner": 4}, "arr": [10, 20], "empty": []
})");

}  // namespace

TEST(JsonView, TypedReadsFollowTheMemberType) {
    const apo::JsonView v(&kDoc);
    // One row per key, read through all four getters. "big" gives int 1 because the low 32 bits
    // are kept, while "onef" is stored as 1.0 and so is no integer: int and bool fall back to the
    // default.
    struct Case {
        const char* key;
        int asInt;
        float asFloat;
        // Compared just for booleans and integers; in the other rows it is a filler.
        bool asBool;
        const char* asString;
    };
    // Defaults used below: int -9, float -9.5, bool is tested against both values, string "d".
    const Case cases[] = {
        {"t", 1, -9.5f, true, "d"},      {"f", 0, -9.5f, false, "d"},    {"one", 1, 1.0f, true, "d"},
        {"two", 2, 2.0f, true, "d"},     {"neg", -3, -3.0f, true, "d"},  {"big", 1, 4294967297.0f, true, "d"},
        {"half", -9, 0.5f, false, "d"},  {"onef", -9, 1.0f, false, "d"}, {"str", -9, -9.5f, false, "12"},
        {"nul", -9, -9.5f, false, "d"},  {"obj", -9, -9.5f, false, "d"}, {"arr", -9, -9.5f, false, "d"},
        {"missing", -9, -9.5f, false, "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(v.getInt(c.key, -9), c.asInt) << c.key;
        EXPECT_EQ(v.getFloat(c.key, -9.5f), c.asFloat) << c.key;
        // The contains test must come first, because operator[] on a const document is undefined
        // for a missing key.
        const bool defaulted = !(json(kDoc).contains(c.key) && (kDoc[c.key].is_boolean() || kDoc[c.key].is_number_integer()));
        if (defaulted) {
            // Both defaults are tried, since a getter with a fixed answer would pass one of them.
            EXPECT_FALSE(v.getBool(c.key, false)) << c.key;
            EXPECT_TRUE(v.getBool(c.key, true)) << c.key;
        } else {
            // The default is the opposite of the expected value, so the check passes only if the
            // member was really read.
            EXPECT_EQ(v.getBool(c.key, !c.asBool), c.asBool) << c.key;
        }
        EXPECT_EQ(v.getString(c.key, "d"), c.asString) << c.key;
    }
    // A null default is allowed and reads as an empty string.
    EXPECT_EQ(v.getString("missing", nullptr), "");
}

TEST(JsonView, NavigationOfObjectsArraysAndValues) {
    const apo::JsonView v(&kDoc);
    EXPECT_TRUE(v.isObject());
    EXPECT_EQ(v.size(), 0u);  // objects have no size
    // A member holding null still counts as present.
    EXPECT_TRUE(v.contains("nul"));
    EXPECT_FALSE(v.contains("Obj"));  // exact case
    EXPECT_EQ(v.child("missing"), nullptr);

    // child() and at() hand out a new view that the caller must delete, or null when there is
    // nothing there.
    std::unique_ptr<apo::IJsonView> number(v.child("one"));
    ASSERT_TRUE(number);
    EXPECT_TRUE(number->isValue());
    EXPECT_FALSE(number->isObject());
    // Reading by name from a plain number gives the default instead of failing.
    EXPECT_EQ(number->getInt("x", 5), 5);
    EXPECT_EQ(number->child("x"), nullptr);

    std::unique_ptr<apo::IJsonView> inner(v.child("obj"));
    EXPECT_EQ(inner->getInt("inner", 0), 4);

    std::unique_ptr<apo::IJsonView> arr(v.child("arr"));
    EXPECT_TRUE(arr->isArray());
    EXPECT_EQ(arr->size(), 2u);
    std::unique_ptr<apo::IJsonView> second(arr->at(1));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->isValue());
    // Index 2 is one past the end of the two elements.
    EXPECT_EQ(arr->at(2), nullptr);
    std::unique_ptr<apo::IJsonView> empty(v.child("empty"));
    EXPECT_EQ(empty->at(0), nullptr);

    // A view of no document is of no kind, and its reads give the defaults.
    const apo::JsonView none(nullptr);
    EXPECT_FALSE(none.isObject() || none.isArray() || none.isValue());
    EXPECT_EQ(none.getInt("one", 3), 3);
}

TEST(JsonCoercions, BoolFloatAndIntFromRequestValues) {
    struct Case {
        json value;
        int boolResult;  // -1 fails, else 0/1
        bool floatOk;
        float asFloat;
        bool intOk;
        int asInt;
    };
    // Fills the rows where the float conversion fails. It is never compared, and as NaN it would
    // fail if it were.
    const float nan = std::nanf("");
    // Strings convert to float by their leading number: "  -12.5dB" gives -12.5, "dB-12" fails.
    // They never convert to int here, not even "1". The number -2.7 is cut towards zero to -2, and
    // a fractional type is no bool, even at 0.0.
    const Case cases[] = {
        {true, 1, false, nan, true, 1},
        {false, 0, false, nan, true, 0},
        {7, 1, true, 7.0f, true, 7},
        {0, 0, true, 0.0f, true, 0},
        {-2.7, -1, true, -2.7f, true, -2},
        {0.0, -1, true, 0.0f, true, 0},
        {"On", 1, false, nan, false, 0},
        {"oFF", 0, false, nan, false, 0},
        {"TRUE", 1, false, nan, false, 0},
        {"1", 1, true, 1.0f, false, 0},
        {"yes", -1, false, nan, false, 0},
        {"  -12.5dB", -1, true, -12.5f, false, 0},
        {"dB-12", -1, false, nan, false, 0},
        {"nan", -1, false, nan, false, 0},     // non-finite values never reach a unit
        {"inf", -1, false, nan, false, 0},
        {"1e39", -1, false, nan, false, 0},    // out of float range
        {1e300, -1, false, nan, false, 0},
        {3e9, -1, true, 3e9f, false, 0},       // beyond int range
        {nullptr, -1, false, nan, false, 0},
        {json::object(), -1, false, nan, false, 0},
        {json::array(), -1, false, nan, false, 0},
    };
    for (const auto& c : cases) {
        bool b = false;
        const bool boolOk = apo::jsonToBool(c.value, b);
        EXPECT_EQ(boolOk, c.boolResult >= 0) << c.value.dump();
        // Checked again so that a wrong success, already reported above, does not add a second
        // failure.
        if (boolOk && c.boolResult >= 0) {
            EXPECT_EQ(b, c.boolResult == 1) << c.value.dump();
        }
        float f = 0;
        EXPECT_EQ(apo::jsonToFloat(c.value, f), c.floatOk) << c.value.dump();
        if (c.floatOk) {
            EXPECT_FLOAT_EQ(f, c.asFloat) << c.value.dump();
        }
        int i = 0;
        EXPECT_EQ(apo::jsonToInt(c.value, i), c.intOk) << c.value.dump();
        if (c.intOk) {
            EXPECT_EQ(i, c.asInt) << c.value.dump();
        }
    }
    std::string mixed = "MiXeD";
    EXPECT_EQ(apo::toLowerAscii(mixed), "mixed");
}

TEST(ApoParamsStore, LoadsUtf8WithOrWithoutByteOrderMarkAndKeepsTheLastGoodDocument) {
    test::TempDir dir;
    // Binary mode keeps the bytes as given, and the unnamed stream is closed before the path is
    // returned, so loadFile sees the whole file.
    auto write = [&](const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    auto& store = apo::ApoParamsStore::instance();
    // Held to the end of the test: the store is shared by the whole process, and root() returns a
    // bare pointer into it.
    auto lock = store.lock();

    ASSERT_TRUE(store.loadFile(write("good.json", "\xEF\xBB\xBF{\"APO\": {\"enable\": 1}}")));
    // The three mark bytes are dropped from the kept text.
    EXPECT_EQ(store.rawText(), "{\"APO\": {\"enable\": 1}}");
    std::unique_ptr<apo::IJsonView> apoSection(store.root()->child("APO"));
    ASSERT_TRUE(apoSection);
    EXPECT_EQ(apoSection->getInt("enable", 0), 1);

    // A std::string with an explicit length, since the UTF-16 rows contain zero bytes at which a
    // plain literal would end.
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case failures[] = {
        {"UTF-16 LE", std::string("\xFF\xFE{\0}\0", 6)},
        {"byte-order mark alone", "\xEF\xBB\xBF"},
        {"empty", ""},
        {"malformed", "{\"APO\": "},
        {"comments", "/* c */ {}"},
        {"UTF-16 BE is not recognised", std::string("\xFE\xFF\0{\0}", 6)},
    };
    // Taken once before the failures: a refused load must leave this same root in place, and the
    // loop also reads through it to see that the document behind it is intact.
    apo::IJsonView* root = store.root();
    for (const auto& c : failures) {
        EXPECT_FALSE(store.loadFile(write("bad.json", c.bytes))) << c.what;
        EXPECT_EQ(store.root(), root) << c.what;
        std::unique_ptr<apo::IJsonView> kept(store.root()->child("APO"));
        ASSERT_TRUE(kept) << c.what;
        EXPECT_EQ(kept->getInt("enable", 0), 1) << c.what;
    }
    EXPECT_FALSE(store.loadFile(dir.path() / "missing.json"));
}

TEST(ApoParamsStore, RefusesOversizedFiles) {
    test::TempDir dir;
    const auto path = dir.path() / "huge.json";
    {
        // The inner block closes the stream, so the full size is on disk before the load.
        std::ofstream out(path, std::ios::binary);
        // The padding alone is as long as the limit and the JSON around it adds 11 bytes. The text
        // is valid, so its size is the one reason to refuse it.
        out << "{\"pad\": \"" << std::string(apo::ApoParamsStore::kMaxFileBytes, 'x') << "\"}";
    }
    auto& store = apo::ApoParamsStore::instance();
    auto lock = store.lock();
    EXPECT_FALSE(store.loadFile(path));
}
