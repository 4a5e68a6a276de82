#pragma once
// The control-pipe protocol's framing and path rules: one compact JSON object per line
// ending in "\n", lines of bounded length, and the slash-separated paths of requests.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavo::apo::protocol {

inline constexpr int kSchemaVersion = 2;
inline constexpr const char* kPipeName = "\\\\.\\pipe\\KavoStudio.Apo.Control.v1";
inline constexpr const char* kPipeShortName = "KavoStudio.Apo.Control.v1";
inline constexpr int kHeartbeatMs = 5000;
// No message of the protocol comes near this; a longer line is dropped without buffering it.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Milliseconds since 1970-01-01 UTC from the system clock.
int64_t systemTimeMs();

// The path split on "/", empty pieces dropped.
std::vector<std::string> splitPath(const std::string& path);
// The tokens handed to the providers: "profiles/<name>/..." loses its first two tokens, and
// "EqChain/eqProfiles/<name>/bands/<i>/<field>" becomes "EqChain/bands/<i>/<field>".
// Empty when no token remains.
std::vector<std::string> normalizeApplyPath(std::vector<std::string> tokens);
// The node at `tokens` below `root`: digit-only tokens index arrays, others name members.
const nlohmann::json* lookupPath(const nlohmann::json& root, const std::vector<std::string>& tokens);

// A compact line: members in ascending key order, no blanks, one "\n".
std::string encodeLine(const nlohmann::json& message);

// Cuts received bytes into lines. Trailing "\r"/"\n" are removed and empty lines skipped;
// a line longer than the bound is dropped as it arrives, so memory never grows past it.
class LineFramer {
public:
    explicit LineFramer(std::size_t maxLine = kMaxLineBytes) : maxLine_(maxLine) {}
    // Calls `onLine` for every complete line, `onOversize` once for each line dropped.
    void feed(const char* data, std::size_t size, const std::function<void(const std::string&)>& onLine,
              const std::function<void()>& onOversize);
    void clear();
    std::size_t pending() const { return pending_.size(); }

private:
    std::size_t maxLine_;
    std::string pending_;
    bool discarding_ = false;
};

}  // namespace kavo::apo::protocol
