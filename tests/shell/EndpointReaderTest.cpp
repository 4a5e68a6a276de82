// The endpoint file as KavoStudio reads it: the agent's own bytes, other layouts, who may have
// written the file, and whether its pid still names the agent.
#include "AgentEndpoint.h"
#include "platform/AgentProcess.h"

#include "web/AgentEndpoint.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kavo::shell;
using kavo::test::TempRoots;
namespace fs = std::filesystem;

// Checks the steps from endpoint file to start URL: reading single members from the text, building
// the address, refusing a file by owner or mode, and matching a pid to a program. Where the layout
// matters, the text comes from the agent's own endpointFileText, which holds writer and reader to
// one format. Tests that touch the disk create TempRoots first, because agentEndpointPath() lies
// under its local folder. writeFile sets the mode with chmod after writing, since a stream cannot
// choose one and the umask would otherwise shape it.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

TEST(EndpointReader, FindsEveryMemberInTheAgentsOwnFile) {
    const QByteArray text = kavo::web::endpointFileText(17655, "0a1b2c3d-0000-4000-8000-00000000abcd",
                                                        QUrl("http://127.0.0.1:40123/"), 4242);
    const std::string file = text.toStdString();
    EXPECT_EQ(readJsonStringField(file, "httpBase"), "http://127.0.0.1:40123/");
    EXPECT_EQ(readJsonIntField(file, "pid"), 4242);
    EXPECT_EQ(readJsonStringField(file, "token"), "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(readJsonIntField(file, "wsPort"), 17655);
}

// A member that is not found reads as 0 or an empty text. A number ends at its first non-digit, so
// 12ab gives 12, and a text ends at the next quote even after a backslash, so a\"b gives a\. A
// text with no closing quote counts as missing.
TEST(EndpointReader, OtherLayoutsReadAsMissingValues) {
    struct Case {
        const char* text;
        int port;
        const char* token;
    } cases[] = {
        {R"({"httpBase":"http://127.0.0.1:1/","pid":1,"token":"t","wsPort":5})", 0, ""},  // compact
        {"{\n    \"wsPort\":  5,\n    \"token\": \"a\\\"b\"\n}", 5, "a\\"},             // atol skips blanks; no escapes
        {"{\n    \"wsPort\": -7,\n    \"token\": \"unterminated\n}", -7, ""},
        {"{\n    \"wsPort\": 12ab\n}", 12, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readJsonIntField(c.text, "wsPort"), c.port) << c.text;
        EXPECT_EQ(readJsonStringField(c.text, "token"), c.token) << c.text;
    }
}

TEST(EndpointReader, StartUrlHasOneSlashAndTheTokenAsRead) {
    // The base comes with and without its final slash, and both must give the same single one.
    // Port and token follow the "#", a part of the URL that browsers do not send to the server.
    EXPECT_EQ(startUrl("http://127.0.0.1:4000", 17655, "a&b"),
              "http://127.0.0.1:4000/ui/loading.html#kavoWsPort=17655&kavoToken=a&b");
    EXPECT_EQ(startUrl("http://127.0.0.1:4000/", -1, "t"), "http://127.0.0.1:4000/ui/loading.html#kavoWsPort=-1&kavoToken=t");
}

TEST(EndpointReader, ReadsOnlyAFileOfThisUserThatNobodyElseMayWrite) {
    TempRoots roots;
    EXPECT_EQ(agentEndpointPath(), (roots.local() / "KavoStudio/agent-endpoint.json").string());
    EXPECT_EQ(readEndpointText(), "");  // no file
    struct Case {
        mode_t mode;
        bool otherOwner;
        bool read;
    } cases[] = {
        {0600, false, true}, {0644, false, true}, {0620, false, false}, {0602, false, false},
        {0666, false, false}, {0600, true, false},
    };
    // Reading by others is allowed (0644), while a write bit for the group (0620) or for others
    // (0602) is enough to refuse the file. The last row has a good mode and fails on its owner
    // alone.
    for (const Case& c : cases) {
        writeFile(agentEndpointPath(), "{\n    \"pid\": 1\n}\n", c.mode);
        // Giving a file away normally needs root, so without that right this row is reported as a
        // failure instead of being passed over silently.
        if (c.otherOwner && chown(agentEndpointPath().c_str(), getuid() + 1, getgid()) != 0) {
            ADD_FAILURE() << "cannot hand the file to another user here";
            continue;
        }
        EXPECT_EQ(readEndpointText().empty(), !c.read) << std::oct << c.mode << " other owner " << c.otherOwner;
        // Each row must create its own file, with this user as owner, and the folder below needs
        // the path free.
        fs::remove(agentEndpointPath());
    }
    fs::create_directories(agentEndpointPath());  // a folder in its place
    EXPECT_EQ(readEndpointText(), "");
}

// The outputs stay as they were whenever the file does not name a live agent.
TEST(EndpointReader, AGoneOrForeignProcessIsNoAgent) {
    TempRoots roots;
    // A child that has ended and been reaped supplies a pid that was real a moment ago. It leaves
    // through _exit so that it does not run the test program's exit handlers.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its pid names nothing now

    // Besides the ended child and this program, 0 and -1 are tried: neither names a single
    // process, and kill() would take them as a group or as every process.
    for (int pid : {int(child), int(getpid()), 0, -1}) {
        // This test program is alive, but it is not the program folder's KavoAgent: a recycled pid.
        writeFile(agentEndpointPath(),
                  kavo::web::endpointFileText(17655, "tok", QUrl("http://127.0.0.1:1/"), pid).toStdString());
        // Recognisable values, so that clearing the outputs would show up just as overwriting them
        // would.
        AgentEndpoint endpoint{"before", 9, "old"};
        EXPECT_FALSE(readAgentEndpoint(endpoint)) << pid;
        EXPECT_EQ(endpoint.httpBase, "before");
        EXPECT_EQ(endpoint.wsPort, 9);
        EXPECT_EQ(endpoint.token, "old");
    }
}

TEST(AgentProcess, LiveOnlyWhileTheProcessRunsTheProgram) {
    // The link gives the full path of the running test binary.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(platform::isProcessOf(getpid(), self));
    EXPECT_FALSE(platform::isProcessOf(getpid(), "/bin/sh"));
    EXPECT_FALSE(platform::isProcessOf(getpid(), "/no/such/program"));

    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Ended but not yet reaped: the pid still exists, as a zombie.
    while (fs::exists("/proc/" + std::to_string(child)) && [&] {
        // In this file the state letter follows the program name in parentheses, so ") Z" marks a
        // zombie. The loop polls every millisecond until it appears.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.find(") Z") == std::string::npos;
    }()) usleep(1000);
    // The child was a fork of this same program, so only its having ended can make the answer
    // false.
    EXPECT_FALSE(platform::isProcessOf(child, self));
    waitpid(child, nullptr, 0);
    // Reaping has removed the process entry, which covers the other case: a pid with nothing
    // behind it.
    EXPECT_FALSE(platform::isProcessOf(child, self));
}

}  // namespace
