/*
 * Checks four small parts of the agent inside the test process: the tray texts, the lookup of a
 * manifest path with its fallback, the single-instance guard and the autostart entry. The tray
 * tests compare returned strings, while the others work on real files in temporary folders. The
 * guard and autostart tests each walk through a life cycle, so their steps depend on the state
 * left by the ones before.
 */
#include "AgentTray.h"
#include "ManifestPaths.h"
#include "SingleInstanceGuard.h"
#include "platform/Autostart.h"

#include "LogCapture.h"
#include "TempRoots.h"
#include "WsTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <filesystem>
#include <fstream>

namespace {

using namespace kavo::agent;
using kavo::test::LogCapture;
using kavo::test::TempDir;
using kavo::test::TempRoots;
namespace fs = std::filesystem;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

TEST(ApplyTrayLanguage, KnownNamesOnlyByExactMatch) {
    // Anything but an exact name gets the English texts: "español" differs from "Español" only in
    // its first letter and still falls back, as do an unlisted language and an empty one.
    const struct {
        QString language;
        TrayTexts texts;
    } cases[] = {
        {"简体中文", {"打开 KavoStudio", "检查更新", "退出"}},
        {"繁體中文", {"開啟 KavoStudio", "檢查更新", "結束"}},
        {"Español", {"Abrir KavoStudio", "Buscar actualizaciones", "Salir"}},
        {"español", {"Open KavoStudio", "Check for updates", "Quit"}},
        {"Deutsch", {"Open KavoStudio", "Check for updates", "Quit"}},
        {"", {"Open KavoStudio", "Check for updates", "Quit"}},
    };
    for (const auto& c : cases) EXPECT_EQ(applyTrayLanguage(c.language), c.texts) << c.language.toStdString();
}

TEST(AgentTrayText, TitleAndToolTipNameTheVersionOrDev) {
    // An empty version shows as "dev" in the title but is simply left out of the tool tip.
    EXPECT_EQ(trayTitle(""), "KavoStudio dev");
    EXPECT_EQ(trayTitle("1.2.3"), "KavoStudio 1.2.3");
    EXPECT_EQ(trayToolTip(""), "KAVO Studio");
    EXPECT_EQ(trayToolTip("1.2.3"), "KAVO Studio 1.2.3");
}

class ResolveManifestPath : public ::testing::Test {
protected:
    // One real file and two real folders are enough to let a manifest entry or a fallback of
    // either kind succeed; every other name in the table is missing on purpose.
    void SetUp() override {
        fs::create_directories(dir.path() / "ui");
        fs::create_directories(dir.path() / "plugins/devices");
        std::ofstream(dir.path() / "ui/loading.html") << "x";
    }
    // Joining does not normalise, so in("ui/../ui/loading.html") hands the resolver an absolute
    // path with the dots still in it, and the resolver has to clean it.
    QString in(const char* relative) const { return q(dir.path() / relative); }
    TempDir dir;
};

TEST_F(ResolveManifestPath, PrefersTheManifestThenTheFallbackThenFails) {
    const struct {
        QString manifest;
        const char* fallback;
        PathKind kind;
        QString expected;
        QString logLine;
    } cases[] = {
        {"ui/loading.html", "ui/none.html", PathKind::File, in("ui/loading.html"), ""},
        {"  ./ui//loading.html ", "", PathKind::File, in("ui/loading.html"), ""},
        {in("ui/../ui/loading.html"), "", PathKind::File, in("ui/loading.html"), ""},
        {"web/start.html", "ui/loading.html", PathKind::File, in("ui/loading.html"),
         "loading entry resolved from fallback: " + in("ui/loading.html")},
        {"", "ui/loading.html", PathKind::File, in("ui/loading.html"), "loading entry resolved from fallback: "},
        {"ui", "ui/loading.html", PathKind::File, in("ui"), ""},  // any entry will do for a file
        {"ui/loading.html", "plugins/devices", PathKind::Folder, in("plugins/devices"), "resolved from fallback"},
        {"missing", "gone", PathKind::Folder, "",
         "loading entry not found. manifest=" + in("missing") + " fallback=" + in("gone")},
        {"", "", PathKind::File, "", "loading entry not found. manifest= fallback="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest.toStdString());
        LogCapture log;
        EXPECT_EQ(resolveManifestPathWithFallback(q(dir.path()), c.manifest, c.fallback, c.kind, "loading entry"), c.expected);
        // An empty logLine demands complete silence, because a manifest hit must not be reported;
        // otherwise a part of the line is enough.
        if (c.logLine.isEmpty()) EXPECT_TRUE(log.lines().isEmpty());
        else EXPECT_TRUE(log.contains(c.logLine)) << log.lines().join('\n').toStdString();
    }
}

TEST(SingleInstanceGuard, OnlyTheFirstIsPrimaryUntilItIsGone) {
    TempRoots roots;
    // Held by pointer so that the test can end the primary halfway through and watch what it
    // leaves behind.
    auto first = std::make_unique<SingleInstanceGuard>("KavoAgentSingleton");
    EXPECT_TRUE(first->isPrimary());
    EXPECT_TRUE(fs::exists(roots.runtime() / "KavoAgentSingleton_Mutex"));
    {
        // Both guards end with this block. The connection made afterwards shows that a secondary
        // going away does not take the primary's socket with it.
        SingleInstanceGuard second("KavoAgentSingleton");
        EXPECT_FALSE(second.isPrimary());
        SingleInstanceGuard other("SomethingElse");
        EXPECT_TRUE(other.isPrimary());
    }
    // The primary's socket delivers whatever a client writes.
    QByteArray received;
    QObject::connect(first.get(), &SingleInstanceGuard::messageReceived, [&](const QByteArray& m) { received = m; });
    QLocalSocket client;
    client.connectToServer(q(roots.runtime() / "KavoAgentSingleton"));
    ASSERT_TRUE(client.waitForConnected(2000));
    client.write("hello");
    client.flush();
    EXPECT_TRUE(kavo::test::waitFor([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, "hello");

    // Destroying the primary must remove its socket file and free the name, or no later start
    // could become primary.
    first.reset();
    EXPECT_FALSE(fs::exists(roots.runtime() / "KavoAgentSingleton"));
    SingleInstanceGuard next("KavoAgentSingleton");
    EXPECT_TRUE(next.isPrimary());
}

class AutostartEntry : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = qgetenv("XDG_CONFIG_HOME");
        // Points the entry at a temporary folder, so the test never touches the autostart settings
        // of the user running it.
        qputenv("XDG_CONFIG_HOME", dir.str().c_str());
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }
    TempDir dir;
    QByteArray saved_;
};

TEST_F(AutostartEntry, WritesAnXdgEntryWithTheQuotedProgramAndRemovesIt) {
    const fs::path entry = dir.path() / "autostart/KavoStudio.desktop";
    EXPECT_FALSE(isAutostartEnabled("KavoStudio"));
    EXPECT_TRUE(setAutostartEnabled(false, "KavoStudio"));  // nothing to remove is no failure
    ASSERT_TRUE(setAutostartEnabled(true, "KavoStudio"));
    EXPECT_TRUE(isAutostartEnabled("KavoStudio"));
    QFile file(q(entry));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    // The newlines on both sides make this a match of the whole line. The quotes keep a program
    // path with spaces in one piece, and the path expected is that of the test binary itself.
    EXPECT_TRUE(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\" --autostart\n")) << text.toStdString();
    ASSERT_TRUE(setAutostartEnabled(false, "KavoStudio"));
    EXPECT_FALSE(isAutostartEnabled("KavoStudio"));
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
