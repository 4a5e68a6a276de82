// Finding apo_params.json from a route context, on a temporary folder tree.

#include "TempRoots.h"

#include "apo/contract/ParamsPathResolver.h"
#include "apo/platform/MMDevice.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kavo;
namespace fs = std::filesystem;

namespace {

// The ids are in upper case because the normalized forms are compared with them directly.
constexpr const char* kKey = "TalumaM1";
constexpr const char* kEndpoint = "{0F3A5C1E-8B2D-4E6F-9A1B-2C3D4E5F6A7B}";
constexpr const char* kContainer = "{AB12CD34-EF56-7890-AB12-CD34EF567890}";

// Creates missing parent folders and replaces an existing file. Binary mode keeps the file as long
// as the string, which the size limit test needs.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The helpers build the candidate locations from one set of temporary roots. gtest constructs a
// new fixture for each test, so a test begins with its own roots object and writes just the files
// its case needs.
class Resolve : public ::testing::Test {
protected:
    fs::path programDataFile() const { return roots.programData() / "Kavo" / kKey / "apo_params.json"; }
    fs::path userFile(const std::string& id) const { return roots.roaming() / "KavoStudio" / kKey / id / "apo_params.json"; }
    fs::path routesFile() const { return roots.roaming() / "KavoStudio" / "apo_routes.json"; }
    // The argument is pasted in as it stands, so the caller supplies the square brackets, and can
    // supply several entries.
    void writeRoutes(const std::string& routesArray) {
        writeFile(routesFile(), R"({"version": 1, "updatedAt": "2026-01-01T00:00:00.000Z", "routes": )" + routesArray + "}");
    }
    // Values are not escaped for JSON; an entry meant to be read needs ids that are valid inside a
    // JSON string.
    static std::string route(const std::string& key, const std::string& endpoint, const std::string& stable) {
        return R"({"deviceKey": ")" + key + R"(", "endpointId": ")" + endpoint + R"(", "stableDeviceId": ")" + stable + R"("})";
    }
    // The defaults describe the usual device: a braced endpoint GUID and a container id used as
    // the device folder.
    fs::path resolve(const std::string& endpoint = kEndpoint, const std::string& deviceId = kContainer) const {
        return apo::resolveApoParamsPath(kKey, endpoint, deviceId);
    }
    test::TempRoots roots;
};

}  // namespace

// With three candidates present, the folder named by the matching route entry wins. Taken
// together, the tests here fix the order: route folder, ProgramData, container folder, endpoint
// folder.
TEST_F(Resolve, TheDevicesOwnCopyThroughTheRouteFileComesBeforeTheSharedCopy) {
    writeFile(programDataFile(), "{}");
    writeRoutes("[" + route(kKey, kEndpoint, "STABLE") + "]");
    writeFile(userFile("STABLE"), "{}");
    writeFile(userFile(kContainer), "{}");
    EXPECT_EQ(resolve(), userFile("STABLE"));
}

TEST_F(Resolve, TheSharedCopyComesBeforeTheContainerAndLegacyFolders) {
    writeFile(programDataFile(), "{}");
    // The route matches and yields STABLE, but a match alone does not end the search: the file has
    // to exist in that folder before the path is accepted.
    writeRoutes("[" + route(kKey, kEndpoint, "STABLE") + "]");  // its folder holds no copy
    writeFile(userFile(kContainer), "{}");
    writeFile(userFile(kEndpoint), "{}");
    EXPECT_EQ(resolve(), programDataFile());
}

TEST_F(Resolve, StableIdFromTheRouteFileComesBeforeTheContainerFolder) {
    // The agent may write the endpoint in any case; the entry still matches.
    std::string lower = kEndpoint;
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The device key is in lower case as well, so both fields have to match without regard to
    // case. No ProgramData copy is written, which leaves the route folder and the container folder
    // to compete.
    writeRoutes("[" + route("talumam1", lower, "USB-1209-0010-SN42") + "]");
    writeFile(userFile("USB-1209-0010-SN42"), "{}");
    writeFile(userFile(kContainer), "{}");
    EXPECT_EQ(apo::findStableDeviceId(kKey, kEndpoint), "USB-1209-0010-SN42");
    EXPECT_EQ(resolve(), userFile("USB-1209-0010-SN42"));
}

TEST_F(Resolve, FallsBackThroughContainerAndLegacyEndpointFolders) {
    writeRoutes("[" + route(kKey, kEndpoint, "MISSING-FOLDER") + "]");
    writeFile(userFile(kEndpoint), "{}");
    EXPECT_EQ(resolve(), userFile(kEndpoint));  // stable folder missing, no container folder: the older layout
    // Adding the container copy changes the answer of the very next call, so the resolver must
    // look at the folders again and not reuse its earlier result.
    writeFile(userFile(kContainer), "{}");
    EXPECT_EQ(resolve(), userFile(kContainer));
}

// Route and endpoint folder both hold files that would match the plain id by text, yet neither is
// used without the braces. The first call therefore finds nothing, and the second finds a file
// once the device folder has one.
TEST_F(Resolve, AnEndpointThatIsNotABracedGuidOnlyTriesProgramDataAndTheDeviceFolder) {
    const std::string plain = "0F3A5C1E-8B2D-4E6F-9A1B-2C3D4E5F6A7B";
    writeRoutes("[" + route(kKey, plain, "STABLE") + "]");
    writeFile(userFile("STABLE"), "{}");
    writeFile(userFile(plain), "{}");
    EXPECT_EQ(resolve(plain, "{0.0.1.00000000}"), fs::path());
    writeFile(userFile("{0.0.1.00000000}"), "{}");
    EXPECT_EQ(resolve(plain, "{0.0.1.00000000}"), userFile("{0.0.1.00000000}"));
}

TEST_F(Resolve, NothingFoundGivesAnEmptyPath) {
    EXPECT_EQ(resolve(), fs::path());
    // A folder named like the file is not the file.
    fs::create_directories(programDataFile());
    // The directories stand at the full file paths, so a check for mere existence would accept
    // them; the resolver has to require a file.
    fs::create_directories(userFile(kContainer));
    EXPECT_EQ(resolve(), fs::path());
}

TEST_F(Resolve, UnsafeIdsNeverLeaveTheProductFolder) {
    // A planted file one level up must not be reachable through "..".
    writeFile(roots.roaming() / "KavoStudio" / kKey / "apo_params.json", "{}");
    // An id of "." or "" would make the joined path name the planted file itself, since empty
    // pieces are skipped. Every id is tried as a route's stable id, as a direct folder name and as
    // the device id, because each way in needs the check.
    for (const std::string id : {"..", ".", "", "a/../..", "..\\x", "C:evil", "a\"b", "a|b"}) {
        writeRoutes("[" + route(kKey, kEndpoint, id) + "]");
        EXPECT_EQ(apo::findStableDeviceId(kKey, kEndpoint), "") << id;
        EXPECT_EQ(apo::findUserParamsFile(kKey, id), fs::path()) << id;
        EXPECT_EQ(resolve(kEndpoint, id), fs::path()) << id;
    }
}

TEST_F(Resolve, OnlyTheRunningUsersFoldersAreSearched) {
    // Another user's profile beside ours, with a route and a parameter file for our endpoint.
    const fs::path other = roots.base() / "otheruser" / "KavoStudio";
    // Key and endpoint both match ours, so the location alone must rule this entry out.
    writeFile(other / "apo_routes.json", R"({"routes": [)" + route(kKey, kEndpoint, "THEIRS") + "]}");
    writeFile(other / kKey / "THEIRS" / "apo_params.json", "{}");
    writeFile(other / kKey / kContainer / "apo_params.json", "{}");
    EXPECT_EQ(apo::findStableDeviceId(kKey, kEndpoint), "");
    EXPECT_EQ(resolve(), fs::path());
}

TEST_F(Resolve, RouteFileEntriesAreReadDefensively) {
    struct Case {
        const char* what;
        std::string file;
        std::string expected;
    };
    const std::string good = route(kKey, kEndpoint, "GOOD");
    // The entries are wrapped without "version" or "updatedAt", so the reader cannot depend on
    // those. A bad entry costs just itself, while a bad root, a "routes" of the wrong type or a
    // parse error yields no id.
    const Case cases[] = {
        {"numeric device key skipped, rest still read",
         R"({"routes": [{"deviceKey": 7, "endpointId": ")" + std::string(kEndpoint) + R"(", "stableDeviceId": "BAD"}, )" + good + "]}",
         "GOOD"},
        {"first matching entry wins", R"({"routes": [)" + good + ", " + route(kKey, kEndpoint, "SECOND") + "]}", "GOOD"},
        {"other endpoint", R"({"routes": [)" + route(kKey, "{00000000-0000-0000-0000-000000000000}", "X") + "]}", ""},
        {"other device key", R"({"routes": [)" + route("OtherMic", kEndpoint, "X") + "]}", ""},
        {"non-object entries skipped", R"({"routes": [1, "x", null, )" + good + "]}", "GOOD"},
        {"routes not an array", R"({"routes": {"a": 1}})", ""},
        {"root not an object", "[" + good + "]", ""},
        {"malformed JSON", R"({"routes": [)" + good, ""},
        {"empty file", "", ""},
        {"comments are not JSON", "// routes\n{\"routes\": [" + good + "]}", ""},
    };
    for (const auto& c : cases) {
        // Each write replaces the whole file, so no case sees the entries of the one before.
        writeFile(routesFile(), c.file);
        EXPECT_EQ(apo::findStableDeviceId(kKey, kEndpoint), c.expected) << c.what;
    }
}

TEST_F(Resolve, RouteFilesAboveOneMebibyteAreIgnored) {
    const std::string body = R"({"routes": [)" + route(kKey, kEndpoint, "GOOD") + "], \"pad\": \"";
    // The padding fills what the body and the two closing characters leave over, so the file is
    // exactly at the limit, which is still accepted.
    std::string file = body + std::string(apo::kMaxRouteFileBytes - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(file.size(), apo::kMaxRouteFileBytes);
    writeFile(routesFile(), file);
    EXPECT_EQ(apo::findStableDeviceId(kKey, kEndpoint), "GOOD");
    // The extra byte goes inside the pad string, so the JSON stays valid and the size alone
    // explains the empty result.
    writeFile(routesFile(), file.insert(body.size(), "x"));
    EXPECT_EQ(apo::findStableDeviceId(kKey, kEndpoint), "");
}

TEST(PathTokens, JoinSafetyAndGuidForms) {
    // Pieces are joined by one slash whether or not they bring their own, and a leading backslash
    // counts as a separator too. Empty pieces add nothing, so a leading "" does not make the path
    // absolute.
    EXPECT_EQ(apo::joinPath({"/home", "/bob", "AppData"}), "/home/bob/AppData");
    EXPECT_EQ(apo::joinPath({"/home/", "", "bob", "", "x.json"}), "/home/bob/x.json");
    EXPECT_EQ(apo::joinPath({"", "a", "\\b"}), "a/b");
    EXPECT_EQ(apo::joinPath({}), "");

    // Two dots in a row are refused even inside a name, while the single dots in the accepted list
    // below are fine.
    for (const char* bad : {"", ".", "..", "a..b", "a/b", "a:b", "a\"b", "a*b", "a<b", "a>b", "a?b", "a\\b", "a|b"})
        EXPECT_FALSE(apo::isSafePathToken(bad)) << bad;
    for (const char* good : {kEndpoint, "USB-1209 SN 42", "a.b", "{0.0.1.00000000}.{X}"})
        EXPECT_TRUE(apo::isSafePathToken(good)) << good;

    // A braced GUID has 38 characters: 36 plus the braces. The accepted form comes back in upper
    // case, and another length or other brackets give an empty string.
    EXPECT_EQ(apo::normalizeBracedGuid("{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b}"), kEndpoint);
    EXPECT_EQ(apo::normalizeBracedGuid("{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7}"), "");    // 37
    EXPECT_EQ(apo::normalizeBracedGuid("{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7bb}"), "");  // 39
    EXPECT_EQ(apo::normalizeBracedGuid("(0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b)"), "");

    EXPECT_EQ(apo::endpointGuidFromDeviceId("{0.0.1.00000000}.{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b}"),
              "{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b}");  // the case it was written in
    // Without a complete braced part after a ".{" the input comes back whole, so the result is not
    // guaranteed to be a GUID.
    EXPECT_EQ(apo::endpointGuidFromDeviceId("{0.0.1.00000000}"), "{0.0.1.00000000}");
    EXPECT_EQ(apo::endpointGuidFromDeviceId("a.{b"), "a.{b");
    EXPECT_EQ(apo::endpointGuidFromDeviceId("x"), "x");
}

TEST(PathTokens, Utf16RoundTrip) {
    const std::string text = "Mikrofon \xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xA4";  // ü € 🎤
    const std::u16string wide = apo::utf8ToWide(text);
    // 9 units for "Mikrofon " with its space, then 1 each for the umlaut, a space, the euro sign
    // and a space, and 2 for the emoji. The UTF-8 text has 20 bytes.
    EXPECT_EQ(wide.size(), 15u);  // the emoji is a surrogate pair
    EXPECT_EQ(apo::wideToUtf8(wide.c_str()), text);
    EXPECT_EQ(apo::wideToUtf8(nullptr), "");
    EXPECT_EQ(apo::utf8ToWide(""), u"");
}

TEST(PropertyReads, ContainerAndEndpointIdsByVariantType) {
    auto* store = com::MemoryPropertyStore::create();
    EXPECT_EQ(apo::readContainerId(nullptr), "");
    EXPECT_EQ(apo::readContainerId(store), "");  // VT_EMPTY

    // Container ids stored as strings are handed on unchanged, in their own case and without a
    // GUID check, as "container" below shows. Just the CLSID form is formatted.
    store->setString(PKEY_Device_ContainerId, u"{ab12cd34-ef56-7890-ab12-cd34ef567890}");
    EXPECT_EQ(apo::readContainerId(store), "{ab12cd34-ef56-7890-ab12-cd34ef567890}");
    store->setString(PKEY_Device_ContainerId, u"container", VT_BSTR);
    EXPECT_EQ(apo::readContainerId(store), "container");
    store->setClsid(PKEY_Device_ContainerId, com::guid("ab12cd34-ef56-7890-ab12-cd34ef567890"));
    EXPECT_EQ(apo::readContainerId(store), kContainer);  // formatted braced, upper case
    // An integer variant is not converted to text; like a failing read, it gives an empty id.
    store->setUInt32(PKEY_Device_ContainerId, 5);
    EXPECT_EQ(apo::readContainerId(store), "");
    store->failKey(PKEY_Device_ContainerId, E_FAIL);
    EXPECT_EQ(apo::readContainerId(store), "");

    // The endpoint GUID, unlike the container id, is normalized to upper case and dropped when it
    // is not a braced GUID.
    store->setString(PKEY_AudioEndpoint_GUID, u"{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b}");
    EXPECT_EQ(apo::readEndpointGuid(store), kEndpoint);
    store->setString(PKEY_AudioEndpoint_GUID, u"not-a-guid");
    EXPECT_EQ(apo::readEndpointGuid(store), "");
    // Gives up the reference taken by create.
    store->Release();
}
