/*
 * Pins how slash-separated paths into a device document are expanded, written and read. Tables of
 * small literal documents run through expandCachePath, setValueAtPath, valueAtPath and
 * numericSegment, and results are compared as compact JSON text, whose object keys come out
 * sorted. The last test goes through AudioTalumaCore::getCacheValue, where expansion against the
 * active profile and the read meet. Each test parses its own documents, so nothing carries over
 * from one to the next.
 */
#include "plugins/audio/core/AudioTalumaCore.h"
#include "plugins/audio/core/DocumentPaths.h"

#include "PathDepthBound.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace kavo;
using namespace kavo::talumam1;

namespace {

// A malformed literal, or one whose top level is no object, silently gives an empty object, so a
// typo in a table row shows up as a mismatch against {}.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }
// Null and undefined must stay apart here: null prints as "[null]", undefined as "undefined".
std::string text(const QJsonValue& v) {
    if (v.isObject()) return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (v.isArray()) return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
    if (v.isUndefined()) return "undefined";
    // QJsonDocument holds only an object or an array at its top, so a scalar is wrapped: 10 prints
    // as "[10]". An undefined value would turn into null inside the array, which is why it is
    // handled before this line.
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

// The profile name is trimmed, so " P " gives /profiles/P, and a name that is no string leaves the
// path at the root. Only the exact spelling "rnnoise" becomes "Rnnoise", and not below an explicit
// /profiles/Q. "/global/language" stays a root path while "/global" alone lands in the profile;
// "activeProfile" is the reverse, a root path only without a further segment.
TEST(DocumentPaths, ExpandsUiPathsAgainstTheActiveProfile) {
    const QJsonObject withP = parse(R"({"activeProfile": " P "})");
    const QJsonObject noActive = parse(R"({"activeProfile": 5})");
    const struct {
        const QJsonObject* doc;
        const char* path;
        const char* expected;
    } cases[] = {
        {&withP, "compressor/threshold_db", "/profiles/P/compressor/threshold_db"},
        {&noActive, "compressor/threshold_db", "/compressor/threshold_db"},
        {&withP, "rnnoise/enable", "/profiles/P/Rnnoise/enable"},
        {&withP, "rnnoise", "/profiles/P/Rnnoise"},
        {&withP, "/Rnnoise/enable", "/profiles/P/Rnnoise/enable"},
        {&withP, "/RNNOISE/enable", "/profiles/P/RNNOISE/enable"},
        {&withP, "/profiles/Q/rnnoise/enable", "/profiles/Q/rnnoise/enable"},
        {&withP, "/global/language", "/global/language"},
        {&withP, "/profiles", "/profiles"},
        {&withP, "/profiles/Q/name", "/profiles/Q/name"},
        {&withP, "activeProfile", "/activeProfile"},
        {&withP, "/global", "/profiles/P/global"},
        {&withP, "/activeProfile/x", "/profiles/P/activeProfile/x"},
        {&withP, "", "/profiles/P/"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandCachePath(*c.doc, c.path).toStdString(), c.expected) << c.path;
}

// The next segment picks the container kind. "/b/3/gainDb" on [1,2] pads slot 2 with null and puts
// an object at 3. An object whose keys are all plain indexes turns into an array, while an array
// given a name turns into an object and loses its elements. Empty segments are skipped, so "//a//"
// means "a" and "//" names nothing to write.
TEST(DocumentPaths, WritesCreateAndReshapeContainers) {
    const struct {
        const char* before;
        const char* path;
        bool ok;
        const char* after;
    } cases[] = {
        {R"({"b": [1, 2]})", "/b/3/gainDb", true, R"({"b":[1,2,null,{"gainDb":7}]})"},
        {R"({})", "/e/bands/0/gainDb", true, R"({"e":{"bands":[{"gainDb":7}]}})"},
        {R"({"b": {"0": "a", "1": "b"}})", "/b/1", true, R"({"b":["a",7]})"},
        // A padded key is no index: the object stays an object and keeps every value.
        {R"({"b": {"01": "a", "1": "b"}})", "/b/2", true, R"({"b":{"01":"a","1":"b","2":7}})"},
        {R"({"bands": {"01": {"gain": 5}}})", "/bands/1/freq", true, R"({"bands":{"01":{"gain":5},"1":{"freq":7}}})"},
        {R"({"b": {"+1": "a"}})", "/b/0", true, R"({"b":{"+1":"a","0":7}})"},
        {R"({"b": {"0": "a", "x": "b"}})", "/b/1", true, R"({"b":{"0":"a","1":7,"x":"b"}})"},
        {R"({"x": [1, 2]})", "/x/name", true, R"({"x":{"name":7}})"},
        {R"({"x": "s"})", "/x/0/y", true, R"({"x":[{"y":7}]})"},
        {R"({})", "/0", false, R"({})"},
        {R"({"profiles": {}})", "/0", true, R"({"0":7,"profiles":{}})"},
        {R"({"a": 1})", "", false, R"({"a":1})"},
        {R"({"a": 1})", "/", false, R"({"a":1})"},
        {R"({"a": 1})", "//", false, R"({"a":1})"},
        {R"({"a": 1})", "//a//", true, R"({"a":7})"},
        {R"({"a": 1})", "/-1", true, R"({"-1":7,"a":1})"},
        // An index that would pad an array with more than 65536 elements is refused; an object
        // with such a key stays an object.
        {R"({"b": [1]})", "/b/65536", false, R"({"b":[1]})"},
        {R"({"b": [1]})", "/b/2147483647/gainDb", false, R"({"b":[1]})"},
        {R"({})", "/e/bands/2000000000/gainDb", false, R"({})"},
        {R"({"b": {"70000": "a"}})", "/b/1", true, R"({"b":{"1":7,"70000":"a"}})"},
    };
    // The document is compared for refused writes too: a refusal must not leave half-built
    // containers behind, so "/e/bands/2000000000/gainDb" still has to give {} rather than an empty
    // "e".
    for (const auto& c : cases) {
        QJsonObject doc = parse(c.before);
        EXPECT_EQ(setValueAtPath(doc, c.path, 7), c.ok) << c.before << " " << c.path;
        EXPECT_EQ(text(doc), c.after) << c.before << " " << c.path;
    }
    // This is the accepted side of the bound whose refused side is "/b/65536" above. Index 65535
    // makes 65536 elements: the 1 in slot 0, then 65534 nulls, then the 7.
    QJsonObject doc = parse(R"({"b": [1]})");
    ASSERT_TRUE(setValueAtPath(doc, "/b/65535", 7));
    EXPECT_EQ(doc["b"].toArray().size(), 65536);
    EXPECT_EQ(doc["b"].toArray().last().toInt(), 7);
}

// The bound and its cases live in the shared helper; the lambda only fits setValueAtPath to the
// signature the helper calls.
TEST(DocumentPaths, WritesStopAtTheDocumentDepthBound) {
    kavo::test::expectPathDepthBound([](QJsonObject& document, const QString& path, const QJsonValue& value) {
        return setValueAtPath(document, path, value);
    });
}

TEST(DocumentPaths, LargestIndexStillPads) {
    QJsonObject doc = parse(R"({"b": [1]})");
    ASSERT_TRUE(setValueAtPath(doc, "/b/65535", 7));
    EXPECT_EQ(doc["b"].toArray().size(), 65536);
    EXPECT_EQ(doc["b"].toArray().last().toInt(), 7);
}

// A miss reads as null, not undefined, whether the key is absent, the index is past the end or the
// path steps into a string. Array indexes must be written without padding, so "/a/03" misses. The
// root is an object, so "/0" looks up the key "0".
TEST(DocumentPaths, ReadsFollowArraysAndObjects) {
    const QJsonObject doc = parse(R"({"a": [10, {"b": "x"}], "s": "text", "0": "zero"})");
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a/0", "[10]"},          {"/a/1/b", "[\"x\"]"}, {"/a/2", "[null]"},     {"/a/03", "[null]"},
        {"/s/length", "[null]"},   {"/missing", "[null]"}, {"/a/x", "[null]"},    {"/0", "[\"zero\"]"},
        {"", R"({"0":"zero","a":[10,{"b":"x"}],"s":"text"})"},
        {"//", R"({"0":"zero","a":[10,{"b":"x"}],"s":"text"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(valueAtPath(doc, c.path)), c.expected) << c.path;
}

// Only digits that fit a signed 32-bit int pass, hence 2147483647 but not 2147483648. Leading
// zeros pass here, although reads and writes do not take "03" as an array index.
TEST(DocumentPaths, NumericSegments) {
    for (const char* yes : {"0", "3", "03", "2147483647"}) EXPECT_TRUE(numericSegment(yes)) << yes;
    for (const char* no : {"-1", "3a", "", "2147483648", "x"}) EXPECT_FALSE(numericSegment(no)) << no;
}

// Without an output pointer the call returns false. With one, a missing value still counts as
// success: "/nothing/here" gives null, whereas "activeProfile" on an empty document gives
// undefined, so callers have to look at the value and not just the result.
TEST(GetCacheValue, ResolvesActiveProfileAndRelativePaths) {
    AudioTalumaCore core;
    const LogicalDevice device;
    const QJsonObject doc = parse(R"({"activeProfile": "P", "profiles": {"P": {"compressor": {"ratio": 3}}}})");
    QJsonValue out;
    EXPECT_FALSE(core.getCacheValue(device, "/activeProfile", doc, nullptr));
    ASSERT_TRUE(core.getCacheValue(device, "compressor/ratio", doc, &out));
    EXPECT_EQ(out.toInt(), 3);
    ASSERT_TRUE(core.getCacheValue(device, "activeProfile", doc, &out));
    EXPECT_EQ(out.toString(), "P");
    ASSERT_TRUE(core.getCacheValue(device, "activeProfile", QJsonObject(), &out));
    EXPECT_TRUE(out.isUndefined());
    ASSERT_TRUE(core.getCacheValue(device, "/nothing/here", doc, &out));
    EXPECT_TRUE(out.isNull());
    ASSERT_TRUE(core.getCacheValue(device, "/profiles", doc, &out));
    EXPECT_TRUE(out.toObject().contains("P"));
}

}  // namespace
