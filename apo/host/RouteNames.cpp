/*
 * Looks up a device's name in the agent's route file and tells when that file changed. Endpoint
 * GUIDs are compared in one reduced form, and a missing, oversized or malformed file gives an
 * empty name instead of an error. The watch sits on the folder and filters its events by file
 * name, so a caller waits on the descriptor, asks whether the routes changed, then reads the name
 * again.
 */
#include "apo/host/RouteNames.h"

#include "common/FolderRoots.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace kavo::host {

namespace {

constexpr const char* kRoutesFile = "apo_routes.json";
constexpr std::uintmax_t kMaxRoutesBytes = 1024 * 1024;

// Text without braces is kept whole, so "{0.0.1.00000000}.{AB-1}", "{AB-1}" and "AB-1" all become
// "ab-1".
std::string bareGuid(const std::string& text) {
    // "{0.0.1.00000000}.{GUID}", "{GUID}" and "GUID" alike: the last braced part, lower case.
    const auto open = text.rfind('{');
    std::string part = open == std::string::npos ? text : text.substr(open + 1);
    if (const auto close = part.find('}'); close != std::string::npos) part.resize(close);
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return part;
}

}  // namespace

std::filesystem::path routesFilePath() { return roots::roamingProductDir() / kRoutesFile; }

std::string routeDisplayName(const std::string& routesJson, const std::string& endpointGuid) {
    // With exceptions off, bad JSON yields a discarded value, which fails the is_object() test
    // below.
    const auto doc = nlohmann::json::parse(routesJson, nullptr, false);
    if (!doc.is_object() || !doc.contains("routes") || !doc["routes"].is_array()) return {};
    const std::string wanted = bareGuid(endpointGuid);
    if (wanted.empty()) return {};
    // A matching route without a string name does not end the search: a later route with the same
    // GUID can still supply one.
    for (const auto& route : doc["routes"]) {
        if (!route.is_object()) continue;
        const auto endpoint = route.find("endpointId"), name = route.find("displayName");
        if (endpoint == route.end() || !endpoint->is_string() || bareGuid(endpoint->get<std::string>()) != wanted) continue;
        if (name != route.end() && name->is_string()) return name->get<std::string>();
    }
    return {};
}

std::string readRouteDisplayName(const std::string& endpointGuid) {
    const auto path = routesFilePath();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > kMaxRoutesBytes) return {};
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // Fails when the file shrank after its size was taken.
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return {};
    return routeDisplayName(text, endpointGuid);
}

RoutesFileWatch::RoutesFileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The agent replaces the file whole (a temporary file renamed over it), or writes it.
    if (fd_ >= 0 && ::inotify_add_watch(fd_, routesFilePath().parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RoutesFileWatch::~RoutesFileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool RoutesFileWatch::routesChanged() {
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    // Empties the queue, until the non-blocking read fails; events left unread would keep the
    // descriptor readable.
    for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && std::string(event->name) == kRoutesFile) changed = true;
            // Records vary in length: len counts the name with its padding.
            at += sizeof(inotify_event) + event->len;
        }
    return changed;
}

}  // namespace kavo::host
