/*
 * Makes uniquely named temporary folders and points the process's folder variables into one tree,
 * keeping the earlier values so the destructor can restore them before deleting it.
 */
#include "TempRoots.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

namespace kavo::test {

std::filesystem::path makeTempDir(const std::string& prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempRoots::TempRoots() : base_(makeTempDir("kavo-roots-")) {
    for (const auto& dir : {local(), roaming(), programData(), runtime()}) std::filesystem::create_directories(dir);
    chmod(runtime().c_str(), 0700);
    set("LOCALAPPDATA", local().string());
    set("APPDATA", roaming().string());
    set("ProgramData", programData().string());
    set("PROGRAMDATA", programData().string());
    set("XDG_RUNTIME_DIR", runtime().string());
}

TempRoots::~TempRoots() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
}

void TempRoots::set(const char* name, const std::string& value) {
    // Only the first call for a name saves its value; a later call would otherwise save the test's
    // own path as the old one.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
}

}  // namespace kavo::test
