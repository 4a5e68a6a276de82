#pragma once
// How a stream effect finds its apo_params.json: the route context it was given (device
// key, endpoint GUID, container or device id) is matched against the folders the agent
// writes, in a fixed order. Only the folder roots of the user the effect runs for are
// searched (kavo::roots): another user's files never configure this user's microphone.
// Standard C++ only: the agent's mic-test render follows the same road to the same file.
//
//   1  <APPDATA>/KavoStudio/<deviceKey>/<stableDeviceId>/apo_params.json  (id from apo_routes.json)
//   2  <ProgramData>/Kavo/<deviceKey>/apo_params.json
//   3  <APPDATA>/KavoStudio/<deviceKey>/<deviceId>/apo_params.json
//   4  <APPDATA>/KavoStudio/<deviceKey>/<endpointId>/apo_params.json       (older layout)

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavo::apo {

std::filesystem::path programDataParamsPath(const std::string& deviceKey);
std::string findStableDeviceId(const std::string& deviceKey, const std::string& endpointId);
std::filesystem::path findUserParamsFile(const std::string& deviceKey, const std::string& id);
// The first of the four locations above that exists; empty when none does.
std::filesystem::path resolveApoParamsPath(const std::string& deviceKey, const std::string& endpointId,
                                           const std::string& deviceId);

// A route file is read only when it has 1..kMaxRouteFileBytes bytes.
constexpr std::uintmax_t kMaxRouteFileBytes = 1024 * 1024;

}  // namespace kavo::apo
