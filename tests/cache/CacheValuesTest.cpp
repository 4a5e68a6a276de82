// Number normalisation and the path setter: the two rules every stored value passes through.
#include "common/cache/JsonCacheStore.h"

#include "CacheTestSupport.h"
#include "PathDepthBound.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

using namespace kavo;

namespace {

// A JSON document has an array or object at its root, so a single value is wrapped in an array
// first: 2 becomes "[2]".
QByteArray compact(const QJsonValue& v) {
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
}

TEST(NormalizeJsonNumbers, SnapsFloatNoiseToIntegersAndKeepsEveryOtherValue) {
    const struct {
        double in;
        const char* written;  // the array text holding the normalised value
        // Selects the expected number: the rounded input when true, the untouched input when
        // false.
        bool integer;
    } cases[] = {
        {2.00000004, "[2]", true},
        {-3.99999999, "[-4]", true},
        {7.0, "[7]", true},
        {5.551115123125783e-17, "[0]", true},  // 0.1 + 0.2 - 0.3
        {0.707, "[0.707]", false},            // a filter Q stays as set
        {0.004, "[0.004]", false},
        {1.23456, "[1.23456]", false},
        {0.125, "[0.125]", false},
        {-0.125, "[-0.125]", false},
        {1e-8, "[1e-08]", false},             // a linear threshold is no noise around zero
        {2.0000002, "[2.0000002]", false},
        {3000000000.0, "[3000000000]", false},  // beyond 32 bits: stays a double
        {-2147483648.0, "[-2147483648]", true},
    };
    // Both the text and the number are compared, and the number exactly: a snapped -3.99999999
    // must equal -4, while 2.0000002 must come back unchanged. An input 4e-8 away from 2 snaps but
    // 1e-8 stays, so nearness to zero is judged more strictly than nearness to other integers.
    for (const auto& c : cases) {
        const QJsonValue out = normalizeJsonNumbers(QJsonValue(c.in));
        EXPECT_EQ(compact(out), QByteArray(c.written)) << c.in;
        EXPECT_EQ(out.toDouble(), c.integer ? std::round(c.in) : c.in) << c.in;
    }
}

TEST(NormalizeJsonNumbers, WalksContainersAndLeavesOtherTypesAlone) {
    // The name holds the same digits as the gain but as a string, which shows that the value's
    // type decides and not its look.
    const QJsonObject in{{"bands", QJsonArray{QJsonObject{{"gain", 2.00000004}, {"q", 0.707}}}},
                         {"name", "2.00000004"},
                         {"on", true},
                         {"none", QJsonValue::Null},
                         {"inf", std::numeric_limits<double>::infinity()}};
    const QJsonObject out = normalizeJsonNumbers(in);
    const QJsonObject band = out["bands"].toArray().at(0).toObject();
    EXPECT_EQ(band["gain"].toDouble(), 2.0);
    EXPECT_EQ(band["q"].toDouble(), 0.707);
    EXPECT_EQ(out["name"], QJsonValue("2.00000004"));
    EXPECT_EQ(out["on"], QJsonValue(true));
    EXPECT_TRUE(out["none"].isNull());
    // Infinity is checked only here, by its key surviving. Qt keeps object keys sorted, so the
    // order of insertion plays no part.
    EXPECT_EQ(out.keys(), in.keys());
}

// The rows fix how a path shapes the document. Empty segments are skipped, so "a//b" acts like
// "/a/b". An index creates an array padded with nulls, as "/a/2/b" does with two of them. An
// object whose keys are all indices, or that is empty, turns into an array, but one other key such
// as "k" keeps it an object. The root stays an object, so an index as the first segment is
// refused.
TEST(SetJsonValueByPath, TableOfPaths) {
    const struct {
        const char* root;
        const char* path;
        bool ok;
        const char* after;  // compact text of the root afterwards
    } cases[] = {
        {"{}", "/a/2/b", true, R"({"a":[null,null,{"b":1}]})"},
        {"{}", "a//b", true, R"({"a":{"b":1}})"},
        {"{}", "", false, "{}"},
        {"{}", "/", false, "{}"},
        {"{}", "//", false, "{}"},
        {"{}", "0", false, "{}"},
        {R"({"0":"x","2":"y"})", "/5", false, R"({"0":"x","2":"y"})"},
        {R"({"a":{"0":"x","2":"y"}})", "/a/1", true, R"({"a":["x",1,"y"]})"},
        {R"({"a":{}})", "/a/0", true, R"({"a":[1]})"},
        {R"({"a":{"k":"x"}})", "/a/0", true, R"({"a":{"0":1,"k":"x"}})"},
        {R"({"a":[5,6]})", "/a/1", true, R"({"a":[5,1]})"},
        {R"({"a":[5]})", "/a/0/b", true, R"({"a":[{"b":1}]})"},
        {R"({"a":3})", "/a/b", true, R"({"a":{"b":1}})"},
        {R"({"a":null})", "/a/1", true, R"({"a":[null,1]})"},
        {R"({"p":{"X":{"gain":0}}})", "/p/X/gain", true, R"({"p":{"X":{"gain":1}}})"},
        // An index far beyond any real list would pad millions of nulls: refused, list intact.
        {R"({"a":[5]})", "/a/99999999999", false, R"({"a":[5]})"},
        {R"({"a":[5]})", "/a/70000", false, R"({"a":[5]})"},
        // A padded key is no index: the object stays an object and keeps every value.
        {R"({"bands":{"01":{"gain":5}}})", "/bands/1/freq", true, R"({"bands":{"01":{"gain":5},"1":{"freq":1}}})"},
        {R"({"a":{"00":"x"}})", "/a/0", true, R"({"a":{"0":1,"00":"x"}})"},
    };
    // Each row parses its own root, so no write carries over to the next. The text is compared for
    // refused paths too, which catches a setter that returns false after a partial change.
    for (const auto& c : cases) {
        QJsonObject root = QJsonDocument::fromJson(c.root).object();
        EXPECT_EQ(setJsonValueByPath(root, QString::fromUtf8(c.path), 1), c.ok) << c.path;
        EXPECT_EQ(QJsonDocument(root).toJson(QJsonDocument::Compact), QByteArray(c.after)) << c.root << " " << c.path;
    }
}

TEST(SetJsonValueByPath, StopsAtTheDocumentDepthBound) {
    // The lambda passes the document on by reference, so the shared helper sees the setter's
    // changes as well as its result.
    kavo::test::expectPathDepthBound([](QJsonObject& document, const QString& path, const QJsonValue& value) {
        return setJsonValueByPath(document, path, value);
    });
}

TEST(CompactCacheModel, DropsOnlyTheDeviceId) {
    const QJsonObject root{{"version", "1"}, {"deviceId", "D"}, {"profiles", 3}, {"extra", QJsonArray{1}}};
    // The expectation is the input minus one key, so losing or altering any other entry, even the
    // unfamiliar "extra", fails the comparison.
    QJsonObject expected = root;
    expected.remove("deviceId");
    EXPECT_EQ(compactCacheModel(root), expected);
}

}  // namespace
