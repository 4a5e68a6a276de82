/*
 * Turns a byte stream into JSON messages and back, one message per line. Received bytes pass
 * through the framer, which hands out whole lines; slash-separated paths become tokens, which are
 * either shortened to their apply form or walked through a JSON document. Only the framer keeps
 * state between calls, so each stream needs its own.
 */
#include "apo/control/ApoControlProtocol.h"

#include <chrono>
#include <cstring>

namespace kavo::apo::protocol {

int64_t systemTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Empty segments are dropped: "/a//b/" gives {"a", "b"}, and an empty path gives no tokens.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) tokens.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return tokens;
}

std::vector<std::string> normalizeApplyPath(std::vector<std::string> tokens) {
    std::size_t start = 0;
    if (tokens.size() >= 4 && tokens[0] == "profiles") start = 2;
    const std::size_t left = tokens.size() - start;
    // For example, profiles/p/EqChain/eqProfiles/e/bands/3/gain becomes EqChain/bands/3/gain;
    // tokens after the sixth are dropped.
    if (left >= 6 && tokens[start] == "EqChain" && tokens[start + 1] == "eqProfiles" && tokens[start + 3] == "bands")
        return {"EqChain", "bands", tokens[start + 4], tokens[start + 5]};
    return {tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end()};
}

namespace {
bool allDigits(const std::string& token) {
    if (token.empty()) return false;
    for (char c : token)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

// The result points into `root`, so it lasts only while that is unchanged; no tokens gives `root`
// itself.
const nlohmann::json* lookupPath(const nlohmann::json& root, const std::vector<std::string>& tokens) {
    const nlohmann::json* node = &root;
    for (const auto& token : tokens) {
        if (allDigits(token)) {
            // Eighteen digits always fit in 64 bits, so std::stoull below cannot throw.
            if (!node->is_array() || token.size() > 18) return nullptr;
            const auto index = std::stoull(token);
            if (index >= node->size()) return nullptr;
            node = &(*node)[index];
        } else {
            if (!node->is_object()) return nullptr;
            const auto it = node->find(token);
            if (it == node->end()) return nullptr;
            node = &*it;
        }
    }
    return node;
}

std::string encodeLine(const nlohmann::json& message) {
    // Invalid UTF-8 taken from a peer is replaced rather than thrown on.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void LineFramer::feed(const char* data, std::size_t size, const std::function<void(const std::string&)>& onLine,
                      const std::function<void()>& onOversize) {
    std::size_t pos = 0;
    while (pos < size) {
        const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        const std::size_t end = nl ? static_cast<std::size_t>(nl - data) : size;
        if (!discarding_) {
            // The limit counts bytes held from earlier calls but not the newline: with a limit of
            // 10, 8 held plus 3 new is too long. `discarding_` then skips to the next newline, so
            // onOversize runs once per line.
            if (pending_.size() + (end - pos) > maxLine_) {
                pending_.clear();
                discarding_ = true;
                onOversize();
            } else {
                pending_.append(data + pos, end - pos);
            }
        }
        // An unfinished line stays in `pending_` for the next call.
        if (!nl) break;
        if (!discarding_) {
            std::string line;
            line.swap(pending_);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            if (!line.empty()) onLine(line);
        }
        discarding_ = false;
        pos = end + 1;
    }
}

// Forgets a partial line, so that it cannot be joined to unrelated later bytes.
void LineFramer::clear() {
    pending_.clear();
    discarding_ = false;
}

}  // namespace kavo::apo::protocol
