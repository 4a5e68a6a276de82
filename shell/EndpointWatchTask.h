#pragma once
// The endpoint watchdog: every 2000 ms for the window's whole life it reads the agent endpoint
// file. A live agent with another port or token than the page uses gets the start page loaded
// again with the new values; a gone agent is started again at once, then every fifth run, at
// most five times until it is seen alive again.

#include <QObject>
#include <QTimer>

#include <functional>
#include <string>

namespace kavo::shell {

class EndpointWatchTask : public QObject {
    Q_OBJECT
public:
    // What one run needs from outside, so that tests can drive runs one by one.
    struct Hooks {
        std::function<std::string()> readEndpointText;
        std::function<bool(int pid)> isAgentAlive;
        std::function<void()> startAgent;
        // Loads the URL in the window's main frame; false when there is no page to load it in yet.
        std::function<bool(const std::string& httpBase, const std::string& token, const std::string& url)> reload;
    };

    static constexpr int kIntervalMs = 2000;
    static constexpr int kMaxRestarts = 5;
    static constexpr int kRestartEveryRuns = 5;

    EndpointWatchTask(Hooks hooks, int wsPort, std::string token, QObject* parent = nullptr);

    // The first run comes one interval from now.
    void start();
    // The window is closing: the next run ends the watchdog without reading anything.
    void stop() { quitRequested_ = true; }

    // One run; false once the watchdog has ended.
    bool execute();

    int restartCount() const { return restartCount_; }

private:
    Hooks hooks_;
    int wsPort_;
    std::string token_;
    int restartCount_ = 0;
    int restartCountdown_ = 0;
    bool quitRequested_ = false;
    QTimer timer_;
};

}  // namespace kavo::shell
