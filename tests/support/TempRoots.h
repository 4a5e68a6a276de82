#pragma once
// Points every folder root (and the runtime folder) at a fresh temporary folder for the
// lifetime of the object, so no test touches the real home. Restores the old values after.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kavo::test {

class TempRoots {
public:
    TempRoots();
    ~TempRoots();
    TempRoots(const TempRoots&) = delete;
    TempRoots& operator=(const TempRoots&) = delete;

    const std::filesystem::path& base() const { return base_; }
    std::filesystem::path local() const { return base_ / "local"; }
    std::filesystem::path roaming() const { return base_ / "roaming"; }
    std::filesystem::path programData() const { return base_ / "programdata"; }
    std::filesystem::path runtime() const { return base_ / "runtime"; }

private:
    void set(const char* name, const std::string& value);
    std::filesystem::path base_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh empty folder under the system temporary folder, removed by the caller or TempDir.
std::filesystem::path makeTempDir(const std::string& prefix = "kavo-test-");

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kavo-test-") : path_(makeTempDir(prefix)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kavo::test
