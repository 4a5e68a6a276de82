/*
 * Finds the parameter file for one microphone by trying four locations in turn and returning the
 * first that holds a regular file. resolveApoParamsPath sets the order; findStableDeviceId turns
 * an endpoint into a folder name through the route file, and the two path functions build and test
 * a candidate. A failure on the way, such as an unreadable route file or malformed JSON, comes
 * back as an empty result, so the search simply moves on to the next location.
 */
#include "apo/contract/ParamsFileRoute.h"

#include "common/JsonDepth.h"

#include "apo/contract/JsonView.h"
#include "apo/contract/PathTokens.h"
#include "apo/rtlog/OnceFlag.h"
#include "apo/rtlog/ApoLog.h"
#include "common/FolderRoots.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavo::apo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParamsFile = "apo_params.json";
constexpr const char* kRoutesFile = "apo_routes.json";

// Shared by all callers in the process: these limit the two success messages, since the same
// lookup may run many times.
OnceFlag g_loggedSelected;
OnceFlag g_loggedProgramData;

// Reads a whole small file in one go; false when it is missing, not a regular file,
// empty, larger than `limit` or shorter than its size.
bool readSmallFile(const fs::path& path, std::uintmax_t limit, std::string& out) {
    // Type and size are taken from the open descriptor, not from the path, so the checks hold for
    // the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
              static_cast<std::uintmax_t>(st.st_size) <= limit;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        // One read has to deliver the whole file; a short read counts as failure. On false, `out`
        // may already be resized, so the caller must ignore it.
        ok = ::read(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }
    ::close(fd);
    return ok;
}

std::string pathText(const fs::path& p) { return p.string(); }

}  // namespace

fs::path programDataParamsPath(const std::string& deviceKey) {
    // joinPath skips empty parts, so without this check an empty key would name a file directly in
    // the product folder.
    if (deviceKey.empty()) return {};
    const fs::path path = joinPath({pathText(roots::programDataProductDir()), deviceKey, kParamsFile});
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? path : fs::path();
}

fs::path findUserParamsFile(const std::string& deviceKey, const std::string& id) {
    // The id becomes a single folder name, so one with a separator or ".." is refused before a
    // path is built from it.
    if (deviceKey.empty() || !isSafePathToken(id)) return {};
    const fs::path candidate = joinPath({pathText(roots::roamingProductDir()), deviceKey, id, kParamsFile});
    std::error_code ec;
    const auto status = fs::status(candidate, ec);
    if (!ec && fs::is_regular_file(status)) {
        if (g_loggedSelected.first()) apoLog(2, "Json", "resolve path selected=%s\n", candidate.c_str());
        return candidate;
    }
    // Only a denied folder is logged here. A file that is not there is ordinary, as the caller
    // still has other locations to try.
    if (ec.value() == EACCES)
        apoLog(1, "Json", "resolve path denied access once deviceKey=%s containerId=%s deniedCount=%d\n",
               deviceKey.c_str(), id.c_str(), 1);
    return {};
}

std::string findStableDeviceId(const std::string& deviceKey, const std::string& endpointId) {
    if (deviceKey.empty() || endpointId.empty()) return {};
    std::string text;
    if (!readSmallFile(joinPath({pathText(roots::roamingProductDir()), kRoutesFile}), kMaxRouteFileBytes, text))
        return {};
    // Done before the parse, so that text nested too deeply does not reach the parser.
    if (!jsonNestingWithin(text)) return {};
    // The two false arguments turn off exceptions and comments: bad text gives a discarded value,
    // tested next.
    const auto doc = nlohmann::json::parse(text, nullptr, false, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const auto routes = doc.find("routes");
    if (routes == doc.end() || !routes->is_array()) return {};
    // The first route that passes all three tests wins. One that matches but has an unusable
    // stableDeviceId is passed over, and a later match can still be taken.
    for (const auto& route : *routes) {
        if (!route.is_object()) continue;
        const std::string stableId = stringMember(route, "stableDeviceId");
        if (equalsIgnoreAsciiCase(stringMember(route, "deviceKey"), deviceKey) &&
            equalsIgnoreAsciiCase(normalizeBracedGuid(stringMember(route, "endpointId")), endpointId) &&
            isSafePathToken(stableId)) {
            apoLog(2, "Json", "resolved stable route endpointId=%s stableId=%s\n", endpointId.c_str(), stableId.c_str());
            return stableId;
        }
    }
    return {};
}

fs::path resolveApoParamsPath(const std::string& deviceKey, const std::string& endpointId,
                              const std::string& deviceId) {
    // The device's own copy, named through the route file, comes first: with two microphones of
    // one model the shared copy would give each the other's parameters. The shared copy is the
    // fallback while the agent keeps one for a single device.
    const bool braced = isBracedGuid(endpointId);
    // An endpoint id that is not a braced GUID skips both the route file and the older endpoint
    // folder; the shared copy and the device folder are still tried.
    if (braced) {
        if (const std::string stableId = findStableDeviceId(deviceKey, endpointId); !stableId.empty()) {
            if (fs::path p = findUserParamsFile(deviceKey, stableId); !p.empty()) return p;
            apoLog(1, "Json", "route map stable path missing deviceKey=%s endpointId=%s stableId=%s\n", deviceKey.c_str(),
                   endpointId.c_str(), stableId.c_str());
        }
    }
    // Reached also when the route file names a stable id whose folder has no parameter file.
    if (fs::path p = programDataParamsPath(deviceKey); !p.empty()) {
        if (g_loggedProgramData.first())
            apoLog(2, "Json", "resolved apo params via ProgramData singleton deviceKey=%s path=%s\n", deviceKey.c_str(),
                   p.c_str());
        return p;
    }
    // An empty deviceId fails this check too, so a stream without a container id goes straight on.
    if (isSafePathToken(deviceId))
        if (fs::path p = findUserParamsFile(deviceKey, deviceId); !p.empty()) return p;
    if (braced) {
        if (fs::path p = findUserParamsFile(deviceKey, endpointId); !p.empty()) {
            apoLog(1, "Json", "resolved apo params via legacy endpoint path endpointId=%s path=%s\n", endpointId.c_str(),
                   p.c_str());
            return p;
        }
    }
    apoLog(1, "Json", "apo params not found for route deviceKey=%s endpointId=%s containerId=%s\n", deviceKey.c_str(),
           endpointId.c_str(), deviceId.c_str());
    return {};
}

}  // namespace kavo::apo
