// The control-pipe line scanner: which lines it takes, the members it finds, and every form it
// leaves to the parser.
#include "services/ApoLineScan.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace kavo::services {
namespace {

// Sends control-pipe lines through scanApoLine and holds the returned byte views against
// QJsonDocument's parse of the same bytes. A taken line must read as the parser reads it, and a
// form the scanner refuses is left to the parser. ScannedObject then reads typed values from the
// members of a scan, with a refusal flag passed by pointer. One ScannedLine serves several scans
// in a row, so a successful scan has to replace what the scan before it left there.
TEST(ApoLineScan, FindsTheMembersOfTheLineAndOfItsPayload) {
    const QByteArray line =
        R"({"type":"event","name":"runtimeParams","deviceKey":"TalumaM1","payload":{"meter":{"inputPeak":-35.5},)"
        R"("delay":{"totalMs":1.25,"stages":{"eqMs":0.01}},"processing_order":["a","b"],"x":[{"payload":1}],)"
        R"("ok":true,"no":false,"none":null,"n":-0.5e-3,"s":"a \"quoted\" \\ \/ \n text"}, "after" : 7 })";
    ScannedLine s;
    ASSERT_TRUE(scanApoLine(line, s));
    EXPECT_TRUE(s.hasPayloadObject);
    EXPECT_EQ(scannedValue(s.members, "type"), QByteArrayView(R"("event")"));
    EXPECT_EQ(scannedValue(s.members, "after"), QByteArrayView("7"));
    EXPECT_TRUE(scannedValue(s.members, "meter").isNull());  // a payload member, not the line's
    EXPECT_EQ(scannedValue(s.payload, "meter"), QByteArrayView(R"({"inputPeak":-35.5})"));
    EXPECT_EQ(scannedValue(s.payload, "delay"), QByteArrayView(R"({"totalMs":1.25,"stages":{"eqMs":0.01}})"));
    EXPECT_EQ(scannedValue(s.payload, "n"), QByteArrayView("-0.5e-3"));
    // Nine counts the payload's direct members: meter, delay, processing_order, x, ok, no, none, n
    // and s. Keys further down, such as inputPeak or the payload inside x, are not among them.
    EXPECT_EQ(s.payload.size(), 9);
    // Every member value parses as the whole line's parse has it.
    const QJsonObject whole = QJsonDocument::fromJson(line).object().value("payload").toObject();
    for (const ScannedMember& m : s.payload) {
        // The raw slice is wrapped as a one-member object so that a bare value such as -0.5e-3 can
        // go through the document parser.
        const QJsonObject one = QJsonDocument::fromJson("{\"v\":" + m.value.toByteArray() + "}").object();
        EXPECT_EQ(one.value("v"), whole.value(QString::fromLatin1(m.key))) << m.key.toByteArray().constData();
    }

    // A payload that is an array does not make the line refused; it only leaves hasPayloadObject
    // false, and the nine members of the previous scan must be gone.
    ASSERT_TRUE(scanApoLine(R"({"type":"event","payload":[1]})", s));
    EXPECT_FALSE(s.hasPayloadObject);
    EXPECT_TRUE(s.payload.isEmpty());
}

TEST(ApoLineScan, ReadsValuesAsTheParserHasThem) {
    const QByteArray line =
        R"({"payload":{"n":-1.5e2,"i":48000,"z":0,"s":"a \"b\" \\ \/ \t c","e":"","t":true,)"
        R"("o":{"x":2,"in":{"y":"deep"}},"a":[1],"no":null,"bad":{"k":1,"k":2}}})";
    ScannedLine s;
    ASSERT_TRUE(scanApoLine(line, s));
    const QJsonObject whole = QJsonDocument::fromJson(line).object().value("payload").toObject();
    bool refused = false;
    const ScannedObject payload(s.payload, &refused);
    // Both accessors run on each key whatever its type, so a mismatch has to fall back as
    // QJsonValue does: number("s") gives -7, text("n") gives an empty string. -7 is no value in
    // the payload, so a fallback cannot pass for a read number. -1.5e2 reads as -150.
    for (const char* key : {"n", "i", "z", "s", "e", "t", "o", "a", "no", "missing"}) {
        const QLatin1StringView k(key);
        EXPECT_EQ(payload.number(k, -7), whole.value(k).toDouble(-7)) << key;
        EXPECT_EQ(payload.text(k), whole.value(k).toString()) << key;
        EXPECT_EQ(payload.contains(k), whole.contains(k)) << key;
    }
    const ScannedObject inner = payload.object(QLatin1StringView("o")).object(QLatin1StringView("in"));
    EXPECT_EQ(inner.text(QLatin1StringView("y")), "deep");
    // An array or an absent member asked for as an object reads as empty without counting as a
    // refusal, so the flag is still false after both.
    EXPECT_FALSE(payload.object(QLatin1StringView("a")).contains(QLatin1StringView("0")));
    EXPECT_FALSE(payload.object(QLatin1StringView("missing")).contains(QLatin1StringView("x")));
    EXPECT_FALSE(refused);
    // An inner object the scanner does not take reads as empty, and says so.
    EXPECT_FALSE(payload.object(QLatin1StringView("bad")).contains(QLatin1StringView("k")));
    // The line scan let the repeated k pass, as it checks deeper objects for form only. The repeat
    // shows when object() scans that value, and the flag given to the outer object reports it.
    EXPECT_TRUE(refused);

    // 1e999 is well-formed, so the line is taken; the conversion overflows a double and number()
    // returns the caller's default.
    ASSERT_TRUE(scanApoLine(R"({"payload":{"big":1e999}})", s));
    EXPECT_EQ(ScannedObject(s.payload, &refused).number(QLatin1StringView("big"), -7), -7) << "beyond a double";
}

TEST(ApoLineScan, LeavesEverythingButPlainJsonToTheParser) {
    // The outer object is itself one level: 63 brackets inside it make 64, and 64 make 65.
    const QByteArray deep = QByteArray("{\"a\":") + QByteArray(64, '[') + QByteArray(64, ']') + "}";
    const QByteArray deepest = QByteArray("{\"a\":") + QByteArray(63, '[') + QByteArray(63, ']') + "}";
    const struct {
        QByteArray line;
        bool taken;
    } rows[] = {
        {"{}", true},
        {deepest, true},                         // 64 levels
        {deep, false},                           // 65
        {R"({"a":1} x)", false},                 // something after the object
        {R"([1])", false},                       // no object
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":-})", false},
        {R"({"a":1e})", false},
        {R"({"a":.5})", false},
        {R"({"a":tru})", false},
        {R"({"a":"\u0041"})", false},            // \u escapes
        {R"({"a":"\q"})", false},
        {R"({"\u0074ype":"event"})", false},     // escaped key
        {R"({"t\"":1})", false},
        {"{\"a\":\"caf\xc3\xa9\"}", false},      // beyond ASCII
        {"{\"a\":\"tab\tinside\"}", false},      // a control character
        {R"({"a":1,"a":2})", false},             // a repeated member
        {R"({"payload":{"a":1,"a":2}})", false},
        {R"({"x":{"a":1,"a":2}})", true},        // deeper objects are only checked for form
        {R"({"a":"unterminated)", false},
        {R"({"a":[1,2)", false},
    };
    ScannedLine s;
    for (const auto& row : rows) EXPECT_EQ(scanApoLine(row.line, s), row.taken) << row.line.constData();
}

}  // namespace
}  // namespace kavo::services
