/*
 * Works out the base folders from environment variables, with fallbacks below the home folder, and
 * builds product folders, the runtime folder and file names for named objects on top of them. The
 * environment is read on every call and nothing is cached. An empty path from runtimeDir means no
 * usable folder, and namedObjectPath passes it on, so callers must check for it.
 */
#include "common/FolderRoots.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavo::roots {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::filesystem::path home() {
    std::string h = env("HOME");
    if (h.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    return h;
}

// The first variable with a non-empty value wins; one that is set but empty counts as unset.
std::filesystem::path firstOf(std::initializer_list<const char*> vars, const char* homeRelative) {
    for (const char* var : vars) {
        std::string v = env(var);
        if (!v.empty()) return v;
    }
    return home() / homeRelative;
}

}  // namespace

std::filesystem::path localAppData() { return firstOf({"LOCALAPPDATA", "XDG_DATA_HOME"}, ".local/share"); }
std::filesystem::path roamingAppData() { return firstOf({"APPDATA", "XDG_CONFIG_HOME"}, ".config"); }
std::filesystem::path programData() {
    return firstOf({"ProgramData", "PROGRAMDATA", "XDG_STATE_HOME"}, ".local/state");
}

std::filesystem::path localProductDir() { return localAppData() / "KavoStudio"; }
std::filesystem::path roamingProductDir() { return roamingAppData() / "KavoStudio"; }
std::filesystem::path programDataProductDir() { return programData() / "Kavo"; }

std::filesystem::path runtimeDir() {
    std::string xdg = env("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg;
    const std::filesystem::path dir = "/tmp/kavo-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);  // fails harmlessly when it exists; checked below
    struct stat st {};
    // /tmp is shared, so the name may already be taken. lstat does not follow a symbolic link, so
    // a link fails the directory test whatever it points to.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
    // The mask picks the group and other bits: 0755 leaves 055 and needs the chmod, 0700 leaves 0
    // and skips it.
    if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

std::filesystem::path executableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::filesystem::path namedObjectPath(const std::string& windowsName) {
    std::string name = windowsName;
    // "\\.\pipe\Name" and "Global\Name" keep only their last component's meaning.
    for (const char* prefix : {"\\\\.\\pipe\\", "Global\\", "Local\\"}) {
        // "Local\App_Mutex" becomes "App_Mutex"; separators left after that are replaced below, so
        // "Global\a/b" ends as "a_b".
        if (name.rfind(prefix, 0) == 0) name.erase(0, std::char_traits<char>::length(prefix));
    }
    for (char& c : name) {
        if (c == '\\' || c == '/' || c == ':') c = '_';
    }
    const auto dir = runtimeDir();
    return dir.empty() ? std::filesystem::path() : dir / name;
}

}  // namespace kavo::roots
