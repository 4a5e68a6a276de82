#pragma once
// The classes-root registry stand-in: a JSON file of keys and string values, and the
// registrar that applies registration scripts to it. Key names compare without regard
// to ASCII case, as registry keys do.
//
// The file lives at <ProgramData>/Kavo/registry/HKEY_CLASSES_ROOT.json: machine-wide on
// the platform, this user's state folder here (the engine stand-in runs as the user).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kavo::com {

class RegistryFile {
public:
    explicit RegistryFile(std::filesystem::path file);
    static std::filesystem::path classesRootPath();

    // Keys are backslash-separated paths below the root ("CLSID\\{...}\\InprocServer32");
    // the empty name is the key's default value.
    std::optional<std::string> value(const std::string& key, const std::string& name = {}) const;
    bool keyExists(const std::string& key) const;
    void createKey(const std::string& key);
    void setValue(const std::string& key, const std::string& name, const std::string& value);
    void deleteValue(const std::string& key, const std::string& name);
    void deleteKey(const std::string& key);  // with everything below it

    // Reads the file (a missing file is an empty registry); false when it cannot be parsed.
    bool load();
    // Writes the file atomically (a temporary file renamed over it).
    bool save() const;

    struct Key;

private:
    std::filesystem::path file_;
    std::shared_ptr<Key> root_;
};

// Applies a script in the registrar's syntax to `registry`:
//   HKCR { NoRemove CLSID { ForceRemove {guid} = s 'text' { InprocServer32 = s '%MODULE%'
//          { val ThreadingModel = s 'Both' } } } }
// "%NAME%" is replaced from `replacements`. Registering creates keys and values
// (ForceRemove deletes the key first); removing deletes every key not marked NoRemove.
bool applyRegistrationScript(RegistryFile& registry, const std::string& script,
                             const std::map<std::string, std::string>& replacements, bool registering,
                             std::string* error = nullptr);

}  // namespace kavo::com
