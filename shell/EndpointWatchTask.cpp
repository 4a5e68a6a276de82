/*
 * Checks the agent periodically, reloading the page when its values change and restarting the
 * agent when it is gone. The single-shot timer is armed again only after a run returns true, so a
 * false result ends the chain.
 */
#include "EndpointWatchTask.h"

#include "AgentEndpoint.h"

namespace kavo::shell {

EndpointWatchTask::EndpointWatchTask(Hooks hooks, int wsPort, std::string token, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), wsPort_(wsPort), token_(std::move(token)) {
    timer_.setSingleShot(true);
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (execute()) timer_.start();
    });
}

void EndpointWatchTask::start() {
    timer_.start();
}

bool EndpointWatchTask::execute() {
    if (quitRequested_) return false;
    const std::string text = hooks_.readEndpointText();
    const int port = readJsonIntField(text, "wsPort");
    const std::string token = readJsonStringField(text, "token");
    const std::string httpBase = readJsonStringField(text, "httpBase");
    const int pid = readJsonIntField(text, "pid");
    const bool alive = !text.empty() && port > 0 && pid > 0 && hooks_.isAgentAlive(pid);

    if (alive) {
        restartCount_ = 0;
        // At zero, the first run that finds the agent gone counts down to -1 and starts it without
        // waiting.
        restartCountdown_ = 0;
        const bool changed = port != wsPort_ || token != token_;
        // Without a page the values are not taken: the next run compares with the old ones again.
        if (!token.empty() && !httpBase.empty() && changed &&
            hooks_.reload(httpBase, token, startUrl(httpBase, port, token))) {
            wsPort_ = port;
            token_ = token;
        }
    } else if (restartCount_ < kMaxRestarts && --restartCountdown_ <= 0) {
        ++restartCount_;
        // The following runs count 4, 3, 2, 1, 0, so the fifth one makes the next attempt.
        restartCountdown_ = kRestartEveryRuns;
        hooks_.startAgent();
    }
    return true;
}

}  // namespace kavo::shell
