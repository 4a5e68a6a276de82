#pragma once
// The library's module: its lock count (live objects and server locks), its critical
// section, the object map with one cached class factory per class, and the registration
// of the classes into the registry stand-in.

#include "apo/platform/ComTypes.h"
#include "apo/platform/Registry.h"

#include <atomic>
#include <mutex>
#include <string>

namespace kavo::apo {

class CKavoAPODllModule {
public:
    static CKavoAPODllModule& instance();

    static constexpr const char* kTypeLibId = "{8009693F-5BC2-42BB-86BF-82CC651F127F}";  // no type library ships
    static constexpr const char* kAppId = KAVO_APO_APPID;  // the build passes it to the installer copy too

    void lock() { ++lockCount_; }
    void unlock() { --lockCount_; }
    long lockCount() const { return lockCount_.load(); }

    HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** object);
    HRESULT canUnloadNow() const { return lockCount_.load() == 0 ? S_OK : S_FALSE; }

    // Writes (or removes) the module's and every class's registration into `registry`,
    // with "%MODULE%" the given library path.
    bool updateRegistry(com::RegistryFile& registry, const std::string& modulePath, bool registering,
                        std::string* error = nullptr);
    // One class's registration hook: its own script, with the module's replacements.
    bool updateClassRegistry(REFCLSID clsid, com::RegistryFile& registry, const std::string& modulePath,
                             bool registering, std::string* error = nullptr);

    // The full path of this library, for "%MODULE%".
    static std::string modulePath();

private:
    CKavoAPODllModule() = default;
    std::atomic<long> lockCount_{0};
    std::mutex critSec_;
};

// Every live effect object holds one module lock for its lifetime.
class ModuleLock {
public:
    ModuleLock() { CKavoAPODllModule::instance().lock(); }
    ~ModuleLock() { CKavoAPODllModule::instance().unlock(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace kavo::apo
