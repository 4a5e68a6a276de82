#pragma once
// The name the user gave a device, as the agent hands it to the audio side in its route file
// (<APPDATA>/KavoStudio/apo_routes.json, each route's "endpointId" and "displayName"), and a
// watch on that file, so a virtual microphone follows a rename while its stream runs.

#include <filesystem>
#include <string>

namespace kavo::host {

std::filesystem::path routesFilePath();
// The "displayName" of the route whose endpoint GUID is `endpointGuid` (any case, braced or
// not), or empty when the text holds no such route.
std::string routeDisplayName(const std::string& routesJson, const std::string& endpointGuid);
// The same, read from routesFilePath() (at most 1 MiB).
std::string readRouteDisplayName(const std::string& endpointGuid);

// An inotify watch on the route file's folder, non-blocking; the folder must exist (the agent
// creates it), else the watch stays idle and a new name is seen at the next stream start.
class RoutesFileWatch {
public:
    RoutesFileWatch();
    ~RoutesFileWatch();
    RoutesFileWatch(const RoutesFileWatch&) = delete;
    RoutesFileWatch& operator=(const RoutesFileWatch&) = delete;

    // Readable when the folder changed; -1 when nothing is watched.
    int fd() const { return fd_; }
    // Reads the pending events: whether one was the route file written or replaced.
    bool routesChanged();

private:
    int fd_ = -1;
};

}  // namespace kavo::host
