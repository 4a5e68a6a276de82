/*
 * Checks that WebBridge relays a page message unaltered while logging one summary line for it, and
 * which members that summary names.
 */
#include "web/WebBridge.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

using kavo::test::LogCapture;
using kavo::web::WebBridge;

TEST(WebBridge, PostMessageLogsItsSummaryAndRelaysTheMessageUnchanged) {
    WebBridge bridge;
    QList<QJsonObject> relayed;
    QObject::connect(&bridge, &WebBridge::fromWeb, [&](const QJsonObject& m) { relayed << m; });
    // The blanks around set must survive in the relayed message but not in the log. value is not
    // named there, yet it counts towards keys=3.
    const QJsonObject message{{"op", "  set "}, {"path", "/eq/bands/0/gain"}, {"value", 3}};
    LogCapture log;
    bridge.postMessage(message);
    ASSERT_EQ(relayed.size(), 1);
    EXPECT_EQ(relayed[0], message);
    EXPECT_EQ(log.lines(), QStringList{"pendMsg: op=set path=/eq/bands/0/gain keys=3"});
}

TEST(WebBridge, SummaryNamesOnlyNonEmptyTextMembersInItsOrder) {
    const struct {
        QJsonObject message;
        const char* summary;
    } cases[] = {
        {{}, "keys=0"},
        {{{"requestId", "r1"}, {"type", "t"}, {"op", "o"}, {"page", "p"}, {"deviceId", "d"}, {"endpointId", "e"},
          {"path", "x"}},
         "op=o type=t page=p deviceId=d endpointId=e path=x requestId=r1 keys=7"},
        {{{"op", 5}, {"page", QJsonArray{}}, {"deviceId", "   "}, {"deviceKey", "k"}}, "keys=4"},
    };
    // In the last case a number, an array, blank text and the unlisted deviceKey are all left out,
    // so only keys=4 remains.
    for (const auto& c : cases) EXPECT_EQ(WebBridge::summarize(c.message), c.summary);
}

}  // namespace
