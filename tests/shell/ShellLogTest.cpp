/*
 * Checks the shell log's two duties on plain strings and a temporary file, with no window or
 * agent: hiding token values in text, and appending stamped lines to a file.
 */
#include "ShellLog.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace {

using namespace kavo::shell;

TEST(ShellLog, MasksTheTokenOfEveryKavoTokenKey) {
    // Pairs of input and expected text. A value ends at the next & or at the end of the text, and
    // an empty one is masked too.
    const QString cases[][2] = {
        {"http://127.0.0.1:1/ui/loading.html#kavoWsPort=17655&kavoToken=abc-def",
         "http://127.0.0.1:1/ui/loading.html#kavoWsPort=17655&kavoToken=***"},
        {"#kavoToken=abc&kavoWsPort=1", "#kavoToken=***&kavoWsPort=1"},
        {"#kavoToken=&x=1", "#kavoToken=***&x=1"},
        {"a kavoToken=1&b kavoToken=2", "a kavoToken=***&b kavoToken=***"},
        {"http://127.0.0.1:1/ui/loading.html", "http://127.0.0.1:1/ui/loading.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskTokenForLog(c[0]), c[1]) << c[0].toStdString();
}

TEST(ShellLog, AppendsStampedLinesAndKeepsEarlierOnes) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/cefui.log";
    // Each line comes from a new ShellLog, so the second must append to the file and not truncate
    // it.
    ShellLog(path).log("first");
    ShellLog(path).log("second");
    ShellLog(QString::fromStdString(dir.str()) + "/no/such/folder/cefui.log").log("nowhere");  // silently without a log
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(QRegularExpression(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] first\n\[[^\]]+\] second\n$)").match(text).hasMatch())
        << text.toStdString();
}

}  // namespace
