/*
 * Finds the parameter file for an endpoint and converts the ids that lead to it. Property reads
 * turn the endpoint's GUID and container id into UTF-8 text, and resolveApoParamsPath uses such
 * ids as folder names. It tries the ProgramData file first, then the user's folder under the
 * stable id listed in the routes file, then under the device id, and last under the endpoint GUID.
 * Failure travels as an empty string or empty path, so each step simply falls through to the next.
 */
#include "apo/ParamsPathResolver.h"

#include "apo/OnceFlag.h"
#include "apo/rtlog/ApoLog.h"
#include "apo/platform/MMDevice.h"
#include "common/FolderRoots.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kavo::apo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParamsFile = "apo_params.json";
constexpr const char* kRoutesFile = "apo_routes.json";

OnceFlag g_loggedSelected;
OnceFlag g_loggedProgramData;

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// 38 characters are the two braces around the 36 characters of a GUID with its hyphens; what
// stands between the braces is not examined.
bool isBracedGuidForm(const std::string& s) { return s.size() == 38 && s.front() == '{' && s.back() == '}'; }

std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a whole small file in one go; false when it is missing, not a regular file,
// empty, larger than `limit` or shorter than its size.
bool readSmallFile(const fs::path& path, std::uintmax_t limit, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The size is checked before the buffer is made, so the limit also bounds the allocation.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
              static_cast<std::uintmax_t>(st.st_size) <= limit;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        ok = ::read(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }
    ::close(fd);
    return ok;
}

std::string pathText(const fs::path& p) { return p.string(); }

}  // namespace

// Decodes UTF-8 by lead byte and emits UTF-16. F0 9F 98 80 gives 0x1F600; less 0x10000 that is
// 0xF600, whose upper bits 0x3D and lower ten bits 0x200 make the pair D83D DE00. Input that can't
// be decoded becomes U+FFFD and does not stop the conversion.
std::u16string utf8ToWide(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        char32_t cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c >> 5) == 0x6) { cp = c & 0x1F; extra = 1; }
        else if ((c >> 4) == 0xE) { cp = c & 0x0F; extra = 2; }
        else if ((c >> 3) == 0x1E) { cp = c & 0x07; extra = 3; }
        else { cp = 0xFFFD; extra = 0; }
        ++i;
        for (int k = 0; k < extra; ++k, ++i) {
            // The break leaves i on the offending byte, which is then decoded as a start of its
            // own: C3 41 gives U+FFFD followed by 'A'.
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) >> 6) != 0x2) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    return out;
}

// Encodes zero-terminated UTF-16 as UTF-8; null gives an empty string. U+00E9 takes the two-byte
// branch and becomes C3 A9.
std::string wideToUtf8(const char16_t* text) {
    std::string out;
    if (!text) return out;
    for (const char16_t* p = text; *p; ++p) {
        char32_t cp = *p;
        // Reading p[1] stays within the text: at the last unit it is the terminating zero, which
        // fails the range test, so a lone high surrogate falls to the U+FFFD branch.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Joins with exactly one separator at each seam and skips empty parts: "a/", "/b" and "c" give
// "a/b/c". The first non-empty part is taken whole, so the leading slash of an absolute path
// survives.
std::string joinPath(std::initializer_list<std::string> parts) {
    std::string result;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!result.empty() && result.back() != '\\' && result.back() != '/') result += '/';
        if (result.empty()) result = part;
        else if (part.front() == '\\' || part.front() == '/') result.append(part, 1);
        else result += part;
    }
    return result;
}

// Ids from properties and from the routes file become a single folder name, so separators and
// wildcards are refused. Two dots in a row are refused anywhere, which also excludes a name such
// as "a..b".
bool isSafePathToken(const std::string& token) {
    if (token.empty() || token == "." || token == ".." || token.find("..") != std::string::npos) return false;
    return token.find_first_of("\"*/:<>?\\|") == std::string::npos;
}

// Upper case gives one spelling to GUIDs that differ only in case; text of another form yields an
// empty string.
std::string normalizeBracedGuid(const std::string& text) {
    if (!isBracedGuidForm(text)) return {};
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// An id such as "{0.0.1.00000000}.{GUID}" yields its last braced part: the search finds the final
// ".{" and the tail starts one past the dot. An id without such a tail comes back unchanged, so
// the result need not be a braced GUID.
std::string endpointGuidFromDeviceId(const std::string& id) {
    if (id.size() < 2) return id;
    const auto dot = id.rfind(".{");
    if (dot == std::string::npos) return id;
    const std::string tail = id.substr(dot + 1);
    return !tail.empty() && tail.front() == '{' && tail.back() == '}' ? tail : id;
}

// The property is accepted as text or as a binary GUID; another type, a null pointer or a failed
// read gives an empty string.
std::string readContainerId(IPropertyStore* store) {
    if (!store) return {};
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string out;
    if (SUCCEEDED(store->GetValue(PKEY_Device_ContainerId, &v))) {
        if ((v.vt == VT_LPWSTR || v.vt == VT_BSTR) && v.pwszVal) out = wideToUtf8(v.pwszVal);
        else if (v.vt == VT_CLSID && v.puuid) out = com::guidToString(*v.puuid);
    }
    PropVariantClear(&v);
    return out;
}

std::string readEndpointGuid(IPropertyStore* store) {
    if (!store) return {};
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string out;
    if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_GUID, &v)) && (v.vt == VT_LPWSTR || v.vt == VT_BSTR) && v.pwszVal)
        out = normalizeBracedGuid(wideToUtf8(v.pwszVal));
    PropVariantClear(&v);
    return out;
}

// The error_code overload keeps a file system error from throwing; it counts as no file.
fs::path programDataParamsPath(const std::string& deviceKey) {
    if (deviceKey.empty()) return {};
    const fs::path path = joinPath({pathText(roots::programDataProductDir()), deviceKey, kParamsFile});
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? path : fs::path();
}

fs::path findUserParamsFile(const std::string& deviceKey, const std::string& id) {
    if (deviceKey.empty() || !isSafePathToken(id)) return {};
    const fs::path candidate = joinPath({pathText(roots::roamingProductDir()), deviceKey, id, kParamsFile});
    std::error_code ec;
    const auto status = fs::status(candidate, ec);
    if (!ec && fs::is_regular_file(status)) {
        if (g_loggedSelected.first()) apoLog(2, "Json", "resolve path selected=%s\n", candidate.c_str());
        return candidate;
    }
    // Denied access is logged apart from an absent file, though the caller gets an empty path for
    // both and goes on to its next candidate.
    if (ec.value() == EACCES)
        apoLog(1, "Json", "resolve path denied access once deviceKey=%s containerId=%s deniedCount=%d\n",
               deviceKey.c_str(), id.c_str(), 1);
    return {};
}

// Maps an endpoint GUID to the stable id of the first route that matches both keys, ignoring case.
// A malformed endpointId in a route normalizes to an empty string and can't match, since an empty
// argument was turned away at the top.
std::string findStableDeviceId(const std::string& deviceKey, const std::string& endpointId) {
    if (deviceKey.empty() || endpointId.empty()) return {};
    std::string text;
    if (!readSmallFile(joinPath({pathText(roots::roamingProductDir()), kRoutesFile}), kMaxRouteFileBytes, text))
        return {};
    // With exceptions switched off, broken JSON comes back as a discarded value, which the next
    // line treats like a missing file.
    const auto doc = nlohmann::json::parse(text, nullptr, false, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const auto routes = doc.find("routes");
    if (routes == doc.end() || !routes->is_array()) return {};
    for (const auto& route : *routes) {
        if (!route.is_object()) continue;
        const std::string stableId = stringMember(route, "stableDeviceId");
        // The stable id is checked as part of the match, so a route with an unusable id is passed
        // over and a later one may still be taken.
        if (equalsIgnoreCase(stringMember(route, "deviceKey"), deviceKey) &&
            equalsIgnoreCase(normalizeBracedGuid(stringMember(route, "endpointId")), endpointId) &&
            isSafePathToken(stableId)) {
            apoLog(2, "Json", "resolved stable route endpointId=%s stableId=%s\n", endpointId.c_str(), stableId.c_str());
            return stableId;
        }
    }
    return {};
}

fs::path resolveApoParamsPath(const std::string& deviceKey, const std::string& endpointId,
                              const std::string& deviceId) {
    // This file depends on the device key alone, so when it exists no per-user file is looked at,
    // whatever the endpoint.
    if (fs::path p = programDataParamsPath(deviceKey); !p.empty()) {
        if (g_loggedProgramData.first())
            apoLog(2, "Json", "resolved apo params via ProgramData singleton deviceKey=%s path=%s\n", deviceKey.c_str(),
                   p.c_str());
        return p;
    }
    // endpointGuidFromDeviceId can hand back a whole device id, so both lookups by endpoint are
    // limited to the braced form.
    const bool braced = isBracedGuidForm(endpointId);
    if (braced) {
        if (const std::string stableId = findStableDeviceId(deviceKey, endpointId); !stableId.empty()) {
            if (fs::path p = findUserParamsFile(deviceKey, stableId); !p.empty()) return p;
            apoLog(1, "Json", "route map stable path missing deviceKey=%s endpointId=%s stableId=%s\n", deviceKey.c_str(),
                   endpointId.c_str(), stableId.c_str());
        }
    }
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
