/*
 * Builds the virtual microphone's names and module argument as text, and reads module arguments
 * and ALSA PCM names back. Cleaned names flow from microphoneNamesFor() into
 * pipeSourceArguments(), and isLeftOver() looks for the same source name and process mark in the
 * arguments of loaded modules, so the writing and the reading side must change together.
 * alsaCardOf() and sourceMatches() are the two ends of another path: between them the caller turns
 * the card into an index.
 */
#include "apo/host/PulseNames.h"

#include <cctype>
#include <fstream>

namespace kavo::host::pulse {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The value of `key` in a module argument ("sink_name=x rate=48000 ..."), unquoted ones only.
bool hasPlainArgument(const std::string& argument, const std::string& key, const std::string& value) {
    // The added spaces make the match cover a whole word: "source_name=kavo.mic.a" is not found in
    // "source_name=kavo.mic.ab".
    return (" " + argument + " ").find(" " + key + "=" + value + " ") != std::string::npos;
}

}  // namespace

std::string cleanDeviceName(const std::string& name) {
    std::string clean;
    for (char c : name)
        if (c != '"' && c != '\'' && c != '\\' && !std::iscntrl(static_cast<unsigned char>(c))) clean += c;
    const auto first = clean.find_first_not_of(' '), last = clean.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : clean.substr(first, last - first + 1);
}

std::string deviceNameOf(const std::string& friendlyName) {
    std::string name = friendlyName;
    const auto open = name.find(" (");
    // For "Microphone (Taluma M1)" open is 10 and the size 22, so 9 characters from position 12
    // remain. Empty parentheses fail the size test and leave the name whole.
    if (open != std::string::npos && name.size() > open + 3 && name.back() == ')')
        name = name.substr(open + 2, name.size() - open - 3);
    const std::string clean = cleanDeviceName(name);
    return clean.empty() ? "Microphone" : clean;
}

MicrophoneNames microphoneNamesFor(const std::string& endpointGuid, const std::string& friendlyName,
                                   const std::string& displayName) {
    std::string guid;
    // Braces go and letters become lower case, so "{3D9B2E41-...}" gives "3d9b2e41-..." and one
    // endpoint keeps one source name however its GUID is written.
    for (char c : lower(endpointGuid))
        if (std::isxdigit(static_cast<unsigned char>(c)) || c == '-') guid += c;
    MicrophoneNames names;
    names.source = "kavo.mic." + (guid.empty() ? std::string("endpoint") : guid);
    const std::string named = cleanDeviceName(displayName);
    names.description = (named.empty() ? deviceNameOf(friendlyName) : named) + " (Kavo)";
    return names;
}

std::string pipeSourceArguments(const MicrophoneNames& names, const std::string& fifo, std::uint32_t rate,
                                std::uint32_t channels, pid_t self) {
    // The description sits in double quotes inside a single-quoted property list, which holds
    // together only because cleanDeviceName() removed both kinds of quote. source_name stays
    // unquoted, as hasPlainArgument() needs.
    return "source_name=" + names.source + " file=\"" + fifo + "\" rate=" + std::to_string(rate) +
           " channels=" + std::to_string(channels) + " format=float32le source_properties='device.description=\"" +
           names.description + "\" device.icon_name=audio-input-microphone kavo.engine.pid=" + std::to_string(self) +
           "'";
}

bool isLeftOver(const std::string& argument, const MicrophoneNames& names, pid_t self,
                const std::function<bool(pid_t)>& engineRuns) {
    if (!hasPlainArgument(argument, "source_name", names.source)) return false;
    const std::string mark = "kavo.engine.pid=";
    const auto at = argument.find(mark);
    if (at == std::string::npos) return false;
    std::string pid;
    for (auto i = at + mark.size(); i < argument.size() && std::isdigit(static_cast<unsigned char>(argument[i])); ++i)
        pid += argument[i];
    // Nine digits at most, so the number fits a 32-bit pid_t.
    if (pid.empty() || pid.size() > 9) return false;
    const pid_t owner = static_cast<pid_t>(std::stol(pid));
    return owner == self || !engineRuns(owner);
}

bool engineProcessRuns(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // Linux keeps at most 15 characters of a process name here, and this one has exactly 15; a
    // longer name would never match. A process that has ended has no such file, which gives false.
    return std::getline(comm, name) && name == "KavoAudioEngine";
}

std::optional<AlsaCardRef> alsaCardOf(const std::string& pcm) {
    const auto colon = pcm.find(':');
    if (colon == std::string::npos) return std::nullopt;
    AlsaCardRef ref;
    int positional = 0;
    std::string rest = pcm.substr(colon + 1);
    for (std::size_t start = 0; start <= rest.size();) {
        const auto end = std::min(rest.find(',', start), rest.size());
        const std::string token = rest.substr(start, end - start);
        start = end + 1;
        const auto eq = token.find('=');
        static const char* const kPositional[] = {"CARD", "DEV"};
        std::string key = eq == std::string::npos ? "" : token.substr(0, eq);
        // Only unnamed tokens advance the position: "hw:1,0" gives card "1" and device 0, while
        // "plughw:CARD=M1,DEV=0" uses its own keys.
        if (eq == std::string::npos && positional < 2) key = kPositional[positional++];
        const std::string value = eq == std::string::npos ? token : token.substr(eq + 1);
        if (key == "CARD") ref.card = value;
        else if (key == "DEV" && digits(value)) ref.device = std::stoi(value);
    }
    if (ref.card.empty()) return std::nullopt;
    return ref;
}

bool sourceMatches(int cardIndex, int device, const char* alsaCard, const char* alsaDevice, bool isMonitor) {
    if (isMonitor || !alsaCard || std::to_string(cardIndex) != alsaCard) return false;
    return device < 0 || (alsaDevice && std::to_string(device) == alsaDevice);
}

}  // namespace kavo::host::pulse
