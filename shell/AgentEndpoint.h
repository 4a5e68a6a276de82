#pragma once
// Where KavoStudio finds KavoAgent: the agent endpoint file, read by text, and the start of
// KavoAgent from the program folder. Shared by the start-up and the endpoint watchdog.

#include <string>

namespace kavo::shell {

// The folder of the running executable: KavoAgent and the log folder lie beside it.
std::string exeDirectory();

// <LOCALAPPDATA>/KavoStudio/agent-endpoint.json
std::string agentEndpointPath();

// The members are found by the file's fixed layout (`"key": value`), not by parsing JSON:
// another layout reads as 0 or the empty string. No escape sequence is interpreted.
int readJsonIntField(const std::string& text, const std::string& key);
std::string readJsonStringField(const std::string& text, const std::string& key);

// The endpoint file's text, or the empty string when it cannot be read or when it is not a
// regular file of this user that only this user may write (it carries the token and decides
// which origin the window trusts).
std::string readEndpointText();

// True only while the pid names a live process of the program folder's KavoAgent.
bool isAgentAlive(int pid);

struct AgentEndpoint {
    std::string httpBase;
    int wsPort = 0;
    std::string token;
};

// False when the file is unreadable or its agent is gone (the outputs stay as they were);
// otherwise all three are assigned, and the result says whether they are all usable.
bool readAgentEndpoint(AgentEndpoint& endpoint);

// Starts <exeDirectory>/KavoAgent detached, without arguments, in that folder; failures are
// silent (the callers poll the endpoint file).
void startAgent();

// httpBase, one '/', "ui/loading.html#kavoWsPort=<port>&kavoToken=<token as read>".
std::string startUrl(const std::string& httpBase, int wsPort, const std::string& token);

}  // namespace kavo::shell
