// The shell document's language and "launchOnStart" applied to the tray and the autostart entry.
#include "AgentTray.h"
#include "LogCapture.h"
#include "ShellSettingsHandler.h"
#include "TempRoots.h"
#include "platform/Autostart.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <filesystem>
#include <fstream>

namespace {

using namespace kavo::agent;
namespace fs = std::filesystem;

// Wraps the settings the way the shell document holds them, under "global".
QJsonObject shellDocument(const QJsonObject& global) { return {{"global", global}}; }

// On means true or a whole number other than zero, so -2 counts and 1.5 does not; a string or null
// is off.
TEST(ShellSettings, LaunchOnStartCountsBooleansAndWholeNonZeroNumbers) {
    const struct {
        QJsonValue value;
        bool on;
    } cases[] = {{true, true}, {false, false}, {1, true}, {-2, true}, {0, false},
                 {1.5, false}, {"yes", false}, {QJsonValue::Null, false}, {QJsonValue::Undefined, false}};
    for (const auto& c : cases) {
        QJsonObject global;
        // The undefined case leaves the key out, while the null case keeps it with a null value.
        if (!c.value.isUndefined()) global.insert("launchOnStart", c.value);
        // The value goes into an array because a QJsonDocument holds only an array or an object.
        EXPECT_EQ(launchOnStartValue(global), c.on) << QJsonDocument(QJsonArray{c.value}).toJson().toStdString();
    }
}

// Each test gets its own configuration folder, so the autostart entry is written there and not in
// the user's own autostart folder.
class ShellSettingsHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((roots.base() / "config").string()));
    }
    // Puts the old value back so that later tests in this process do not look in this test's
    // folder.
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }
    fs::path entry() const { return roots.base() / "config/autostart/KavoStudio.desktop"; }
    QString actionText(int index) { return tray.menu().actions().at(index)->text(); }

    kavo::test::TempRoots roots;
    AgentTray tray{"1.0.0"};
    QByteArray saved_;
};

TEST_F(ShellSettingsHandlerTest, LanguageRelabelsTheTrayAtOnce) {
    ShellSettingsHandler handler(tray, "KavoStudio");
    handler.apply({});  // no language yet: the English texts
    EXPECT_EQ(actionText(2), "Open KavoStudio");
    handler.apply(shellDocument({{"language", "Español"}}));
    EXPECT_EQ(actionText(2), "Abrir KavoStudio");
    handler.apply(shellDocument({{"language", "简体中文"}}));
    EXPECT_EQ(actionText(2), "打开 KavoStudio");
    EXPECT_EQ(actionText(3), "检查更新");
    EXPECT_EQ(actionText(5), "退出");
    // There are no texts for this language, so the tray must go back to English and not keep the
    // Chinese ones set just before.
    handler.apply(shellDocument({{"language", "Deutsch"}}));
    EXPECT_EQ(actionText(5), "Quit");
}

TEST_F(ShellSettingsHandlerTest, LaunchOnStartCreatesAndRemovesTheEntry) {
    ShellSettingsHandler handler(tray, "KavoStudio");
    kavo::test::LogCapture log;
    handler.apply(shellDocument({{"launchOnStart", true}}));
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_TRUE(log.contains("autostart enabled (registry Run -> KavoAgent)"));
    // Switches off with the number 0, which launchOnStartValue treats like false.
    handler.apply(shellDocument({{"launchOnStart", 0}}));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(log.contains("autostart disabled (registry Run -> KavoAgent)"));
}

TEST_F(ShellSettingsHandlerTest, ADocumentThatDidNotLoadLeavesTheEntryAlone) {
    // The entry is made directly, so a handler that removed it on an empty document would show.
    ASSERT_TRUE(setAutostartEnabled(true, "KavoStudio"));
    ShellSettingsHandler handler(tray, "KavoStudio");
    // This document has no "global" at all, whereas shellDocument({}) below holds an empty one.
    handler.apply({});
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_EQ(actionText(5), "Quit");  // the tray still gets its texts
    handler.apply(shellDocument({}));  // a loaded document without the key does mean off
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(ShellSettingsHandlerTest, AFailedWriteIsTriedAgainWithTheNextChange) {
    // A file where the autostart folder belongs makes every write fail.
    fs::create_directories(roots.base() / "config");
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // handler tries to write.
    std::ofstream(roots.base() / "config/autostart") << "in the way";
    ShellSettingsHandler handler(tray, "KavoStudio");
    kavo::test::LogCapture log;
    handler.apply(shellDocument({{"launchOnStart", true}}));
    EXPECT_TRUE(log.contains("autostart enabled failed"));
    fs::remove(roots.base() / "config/autostart");
    // "launchOnStart" is still true as in the failed attempt: the handler must not take that value
    // as already applied, or the entry would never be made.
    handler.apply(shellDocument({{"launchOnStart", true}, {"language", "Español"}}));
    EXPECT_TRUE(fs::exists(entry()));
}

}  // namespace
