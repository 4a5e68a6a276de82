// The endpoint watchdog run by run: following a new port or token, the bounded restarts of a
// gone agent, and its end once the window closes.
#include "EndpointWatchTask.h"

#include "web/AgentEndpoint.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace {

using kavo::shell::EndpointWatchTask;

class Watchdog : public ::testing::Test {
protected:
    void setFile(int port, const char* token, const char* base = "http://127.0.0.1:4000/", int pid = 77) {
        file = kavo::web::endpointFileText(quint16(port), token, QUrl(base), pid).toStdString();
    }
    // Runs the watchdog `runs` times and returns how many agents it started meanwhile.
    int run(int runs) {
        const int before = starts;
        for (int i = 0; i < runs; ++i) EXPECT_TRUE(watch.execute());
        return starts - before;
    }

    std::string file;
    bool alive = true;
    bool pageExists = true;
    int starts = 0;
    std::vector<std::string> loaded;
    EndpointWatchTask watch{{[this] { return file; }, [this](int pid) { return alive && pid == 77; }, [this] { ++starts; },
                             [this](const std::string&, const std::string&, const std::string& url) {
                                 if (pageExists) loaded.push_back(url);
                                 return pageExists;
                             }},
                            17655,
                            "tok-1"};
};

TEST_F(Watchdog, LoadsTheStartPageAgainForANewTokenOrPort) {
    setFile(17655, "tok-1");
    run(3);
    EXPECT_TRUE(loaded.empty());  // what the page already uses

    setFile(17655, "tok-2", "http://127.0.0.1:4001");
    pageExists = false;  // no page yet: tried again on the next run
    run(1);
    pageExists = true;
    run(2);
    ASSERT_EQ(loaded, std::vector<std::string>{"http://127.0.0.1:4001/ui/loading.html#kavoWsPort=17655&kavoToken=tok-2"});

    setFile(40000, "tok-2");
    run(2);
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.back(), "http://127.0.0.1:4000/ui/loading.html#kavoWsPort=40000&kavoToken=tok-2");
    EXPECT_EQ(starts, 0);
}

TEST_F(Watchdog, ALiveAgentWithoutTokenOrBaseIsLeftAlone) {
    for (const auto& text : {std::string("{\n    \"httpBase\": \"http://127.0.0.1:1/\",\n    \"pid\": 77,\n    \"wsPort\": 5\n}\n"),
                             std::string("{\n    \"pid\": 77,\n    \"token\": \"t\",\n    \"wsPort\": 5\n}\n")}) {
        file = text;
        EXPECT_EQ(run(6), 0);
    }
    EXPECT_TRUE(loaded.empty());
}

TEST_F(Watchdog, RestartsAGoneAgentAtOnceThenEveryFifthRunFiveTimesInAll) {
    setFile(17655, "tok-1");
    alive = false;
    std::vector<int> startedAt;
    for (int runIndex = 0; runIndex < 40; ++runIndex)
        if (run(1)) startedAt.push_back(runIndex);
    EXPECT_EQ(startedAt, (std::vector<int>{0, 5, 10, 15, 20}));  // 0, 10, 20, 30 and 40 s
    EXPECT_EQ(watch.restartCount(), 5);

    // Seen alive once: a later loss gets five fresh starts.
    alive = true;
    run(1);
    EXPECT_EQ(watch.restartCount(), 0);
    file.clear();  // the file gone counts as a gone agent too
    EXPECT_EQ(run(1), 1);
    EXPECT_EQ(run(30), 4);
}

TEST_F(Watchdog, EndsWithoutReadingOnceTheWindowCloses) {
    file.clear();
    watch.stop();
    EXPECT_FALSE(watch.execute());
    EXPECT_EQ(starts, 0);
}

}  // namespace
