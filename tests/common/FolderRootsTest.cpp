/*
 * Checks how the base folders, and the paths built on them, follow from environment variables.
 * EnvScope changes variables for one case and puts them back in its destructor. The table test
 * clears the variables it lists before setting its own, so the host's settings cannot decide a
 * result, while the product folder and named object cases compare against the roots of a TempRoots
 * object.
 */
#include "common/FolderRoots.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kavo::roots::localAppData;
using kavo::roots::programData;
using kavo::roots::roamingAppData;

// Sets and clears variables for one case, restoring them afterwards.
class EnvScope {
public:
    // A null value clears the variable and "" sets it to empty; these differ for the environment,
    // though the lookup falls back in both cases.
    void set(const char* name, const char* value) {
        remember(name);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvScope() {
        for (auto& [name, value] : saved_) {
            // The flag tells a variable that was empty from one that was not set, so an empty one
            // comes back empty instead of being removed.
            if (value.second) setenv(name.c_str(), value.first.c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        // Only the first change is recorded. The table test clears LOCALAPPDATA and then sets it
        // to "/l"; saving again at the second call would lose the host's value.
        if (saved_.count(name)) return;
        const char* v = std::getenv(name);
        saved_[name] = {v ? v : "", v != nullptr};
    }
    // Holds the old text and whether the variable was set. The text is copied because a later
    // setenv may invalidate what getenv returned.
    std::map<std::string, std::pair<std::string, bool>> saved_;
};

struct RootCase {
    const char* label;
    std::filesystem::path (*root)();
    std::vector<std::pair<const char*, const char*>> env;
    std::string expected;
};

TEST(FolderRoots, VariablesWinThenXdgThenHome) {
    const std::vector<const char*> all = {"LOCALAPPDATA", "XDG_DATA_HOME", "APPDATA", "XDG_CONFIG_HOME",
                                          "ProgramData", "PROGRAMDATA", "XDG_STATE_HOME"};
    const std::vector<RootCase> cases = {
        {"local var", localAppData, {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}}, "/l"},
        {"local xdg", localAppData, {{"XDG_DATA_HOME", "/x"}}, "/x"},
        {"local home", localAppData, {}, "/h/.local/share"},
        {"local empty var falls back", localAppData, {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}}, "/x"},
        {"roaming var", roamingAppData, {{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/c"}}, "/a"},
        {"roaming xdg", roamingAppData, {{"XDG_CONFIG_HOME", "/c"}}, "/c"},
        {"roaming home", roamingAppData, {}, "/h/.config"},
        {"programdata var", programData, {{"ProgramData", "/p"}, {"PROGRAMDATA", "/q"}}, "/p"},
        {"programdata upper", programData, {{"PROGRAMDATA", "/q"}, {"XDG_STATE_HOME", "/s"}}, "/q"},
        {"programdata xdg", programData, {{"XDG_STATE_HOME", "/s"}}, "/s"},
        {"programdata home", programData, {}, "/h/.local/state"},
    };
    for (const auto& c : cases) {
        // Created inside the loop, so one case's variables are undone before the next case starts.
        EnvScope scope;
        for (const char* name : all) scope.set(name, nullptr);
        scope.set("HOME", "/h");
        for (const auto& [name, value] : c.env) scope.set(name, value);
        EXPECT_EQ(c.root().string(), c.expected) << c.label;
    }
}

TEST(FolderRoots, ProductFoldersUseTheProductNames) {
    kavo::test::TempRoots roots;
    EXPECT_EQ(kavo::roots::localProductDir(), roots.local() / "KavoStudio");
    EXPECT_EQ(kavo::roots::roamingProductDir(), roots.roaming() / "KavoStudio");
    EXPECT_EQ(kavo::roots::programDataProductDir(), roots.programData() / "Kavo");
}

// The pipe and Global prefixes are dropped, and a slash or colon left in the name becomes an
// underscore, so the result is a single file directly in the runtime folder.
TEST(FolderRoots, NamedObjectsLiveInTheRuntimeFolder) {
    kavo::test::TempRoots roots;
    EXPECT_EQ(kavo::roots::namedObjectPath("\\\\.\\pipe\\KavoStudio.Apo.Control.v1"),
              roots.runtime() / "KavoStudio.Apo.Control.v1");
    EXPECT_EQ(kavo::roots::namedObjectPath("Global\\Kavo_ApoParams_Changed"), roots.runtime() / "Kavo_ApoParams_Changed");
    EXPECT_EQ(kavo::roots::namedObjectPath("a/b:c"), roots.runtime() / "a_b_c");
}

// runtimeDir() creates the folder as well as naming it, since stat must succeed right after the
// call. The user id in the name keeps users apart under /tmp, and mode 0700 shuts the others out.
TEST(FolderRoots, RuntimeFallbackIsAPrivateFolder) {
    EnvScope scope;
    scope.set("XDG_RUNTIME_DIR", nullptr);
    const auto dir = kavo::roots::runtimeDir();
    ASSERT_EQ(dir, std::filesystem::path("/tmp/kavo-" + std::to_string(getuid())));
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
}

// Relies on a file named common_tests beside the running program.
TEST(FolderRoots, ExecutableDirIsTheTestsFolder) {
    EXPECT_TRUE(std::filesystem::exists(kavo::roots::executableDir() / "common_tests"));
}

}  // namespace
