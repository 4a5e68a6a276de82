// A writer killed at random moments never leaves a document that reads as anything but one of the
// versions it wrote, whole, and never an older one than the last it was seen to have written.
#include "common/cache/JsonCacheStore.h"

#include "CacheTestSupport.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <filesystem>
#include <memory>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kavo;
using namespace kavo::test::cache;

namespace {

QString writerPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return QFileInfo(QString::fromLocal8Bit(buf, n > 0 ? int(n) : 0)).absolutePath() + "/cache_crash_writer";
}

// Starts the writer, waits until it saves, lets it run for the given time and kills it.
void runAndKill(const QString& writer, const QString& folder, int runMicros) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const QByteArray exe = QFile::encodeName(writer), arg = QFile::encodeName(folder);
    char* argv[] = {const_cast<char*>(exe.constData()), const_cast<char*>(arg.constData()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    pollfd ready{out[0], POLLIN, 0};
    const bool started = ::poll(&ready, 1, 10000) == 1;
    ::usleep(runMicros);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

QJsonObject withoutStamp(QJsonObject doc) {
    doc.remove("updatedData");
    return doc;
}

// Memory-backed when the machine has it: a kill spares the page cache, so the disk adds only time.
std::string scratchFolder() {
    std::string templ = (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                      : std::filesystem::temp_directory_path()) /
                        "kavo-crash-XXXXXX";
    return ::mkdtemp(templ.data()) ? templ : std::string();
}

TEST(CacheCrash, KilledWriterLeavesWholeDocumentsOfVersionsItWrote) {
    const std::string scratch = scratchFolder();
    ASSERT_FALSE(scratch.empty());
    const std::unique_ptr<const std::string, void (*)(const std::string*)> cleanup(
        &scratch, [](const std::string* p) { std::filesystem::remove_all(*p); });
    const QString folder = QString::fromStdString(scratch);
    const QString writer = writerPath();
    ASSERT_TRUE(QFileInfo(writer).isExecutable()) << writer.toStdString();
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> runFor(0, 10000);

    const QJsonObject seed{{"version", "1.0"}, {"seed", true}};
    int lastCompact = -1, lastTree = -1, cutShort = 0, whole = 0;
    constexpr int kRounds = 220;
    for (int round = 0; round < kRounds; ++round) {
        runAndKill(writer, folder, runFor(random));
        if (QFileInfo::exists(folder + "/tree/state.json.journal")) ++cutShort;
        else ++whole;

        JsonCacheStore check;
        check.ensureLoaded("compact", folder + "/compact/state.json", seed, "1.0");
        check.ensureLoaded("tree", folder + "/tree/state.json", seed, "1.0");
        const QJsonObject compact = check.root("compact"), tree = check.root("tree");
        if (!compact.contains("seed")) {
            const int k = compact["k"].toInt(-1);
            ASSERT_GE(k, lastCompact) << "round " << round;
            ASSERT_EQ(withoutStamp(compact), normalizeJsonNumbers(crashCompactDocument(k))) << "round " << round;
            lastCompact = k;
        }
        if (!tree.contains("seed")) {
            const int k = tree["k"].toInt(-1);
            ASSERT_GE(k, lastTree) << "round " << round;
            ASSERT_EQ(withoutStamp(tree), normalizeJsonNumbers(crashTreeDocument(k))) << "round " << round;
            lastTree = k;
        }
    }
    EXPECT_GT(lastTree, 0);
    // Both kinds of moment were hit: inside a save of the tree, and between saves.
    EXPECT_GT(cutShort, 0);
    EXPECT_GT(whole, 0);
    EXPECT_TRUE(QDir(folder + "/tree").entryList({"*.unreadable-*"}, QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(folder + "/compact").entryList({"*.unreadable-*"}, QDir::Files).isEmpty());
}

}  // namespace
