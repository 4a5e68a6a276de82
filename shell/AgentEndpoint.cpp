/*
 * Finds the running agent through its endpoint file, and starts one on request. readAgentEndpoint
 * takes the file's text once, checks that its pid still belongs to the agent program, and picks
 * the remaining values from that same text, so they all stem from one reading.
 */
#include "AgentEndpoint.h"

#include "platform/AgentProcess.h"

#include "common/FolderRoots.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavo::shell {

namespace {

constexpr const char* kAgentProgram = "KavoAgent";

}  // namespace

std::string exeDirectory() {
    return roots::executableDir().string();
}

std::string agentEndpointPath() {
    return (roots::localProductDir() / "agent-endpoint.json").string();
}

int readJsonIntField(const std::string& text, const std::string& key) {
    // The single space after the colon is part of the match: "wsPort": 8123 reads as 8123, but
    // without the space the result is 0.
    const std::string needle = "\"" + key + "\": ";
    const auto at = text.find(needle);
    if (at == std::string::npos) return 0;
    return int(std::atol(text.c_str() + at + needle.size()));
}

std::string readJsonStringField(const std::string& text, const std::string& key) {
    const std::string needle = "\"" + key + "\": \"";
    const auto at = text.find(needle);
    if (at == std::string::npos) return {};
    const auto begin = at + needle.size();
    const auto end = text.find('"', begin);
    if (end == std::string::npos) return {};
    return text.substr(begin, end - begin);
}

std::string readEndpointText() {
    const int fd = ::open(agentEndpointPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    // Checked on the open descriptor, not on the path, so the file examined is the one read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        // A read error discards what came before it, so that half a file is not taken for an
        // endpoint.
        if (n < 0) text.clear();
    }
    ::close(fd);
    return text;
}

bool isAgentAlive(int pid) {
    return platform::isProcessOf(pid, exeDirectory() + "/" + kAgentProgram);
}

bool readAgentEndpoint(AgentEndpoint& endpoint) {
    const std::string text = readEndpointText();
    if (text.empty()) return false;
    if (!isAgentAlive(readJsonIntField(text, "pid"))) return false;
    endpoint.httpBase = readJsonStringField(text, "httpBase");
    endpoint.token = readJsonStringField(text, "token");
    endpoint.wsPort = readJsonIntField(text, "wsPort");
    return !endpoint.httpBase.empty() && !endpoint.token.empty() && endpoint.wsPort > 0;
}

void startAgent() {
    const std::string folder = exeDirectory();
    platform::startDetached(folder + "/" + kAgentProgram, folder);
}

std::string startUrl(const std::string& httpBase, int wsPort, const std::string& token) {
    std::string url = httpBase;
    if (url.empty() || url.back() != '/') url += '/';
    // The values follow the '#', a part of the URL that browsers do not send in the HTTP request.
    return url + "ui/loading.html#kavoWsPort=" + std::to_string(wsPort) + "&kavoToken=" + token;
}

}  // namespace kavo::shell
