/*
 * Hands out COM class factories for the effect classes and applies their registration scripts,
 * both driven by one static object map. A class request finds its map entry, gets the factory
 * cached there, and the factory calls the class's creator function. Registration walks the same
 * entries, so a class added to the map is both served and registered. Server locks taken through a
 * factory end up in the module's lock count, which decides whether the library may unload.
 */
#include "apo/com/KavoApoModule.h"

#include "apo/com/CKavoAPOMFX.h"
#include "apo/com/CKavoAPOSFX.h"
#include "apo/contract/KavoApoIds.h"
#include "apo/rtlog/ApoLog.h"

#include <dlfcn.h>

#include <optional>

namespace kavo::apo {

namespace registration {
extern const char* const kModuleScript;  // resource 101
extern const char* const kMfxScript;     // resource 110
extern const char* const kSfxScript;     // resource 111
}  // namespace registration

namespace {

using Creator = HRESULT (*)(REFIID riid, void** object);

// A cached class factory: lives as long as the library, so its references are not counted.
class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(Creator create) : create_(create) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release return fixed non-zero values, so no caller sees a count of zero; the
    // storage belongs to g_objectMap.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The engine never aggregates an effect.
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(riid, object);
    }
    // Each TRUE needs a matching FALSE, or the count stays above zero and canUnloadNow keeps
    // answering S_FALSE.
    HRESULT LockServer(BOOL lock) override {
        if (lock) CKavoAPODllModule::instance().lock();
        else CKavoAPODllModule::instance().unlock();
        return S_OK;
    }

private:
    Creator create_;
};

struct ObjectMapEntry {
    const CLSID& clsid;
    // A reference to the pointer, not a copy: the script is read when it is applied, so the map
    // does not depend on the pointer being initialised before it.
    const char* const& script;
    Creator create;
    std::optional<ClassFactory> factory;  // made on first use, under the module's critical section
};

ObjectMapEntry g_objectMap[] = {
    {CLSID_KavoAPOMFX, registration::kMfxScript, &CKavoAPOMFX::CreateInstance, std::nullopt},
    {CLSID_KavoAPOSFX, registration::kSfxScript, &CKavoAPOSFX::CreateInstance, std::nullopt},
};

ObjectMapEntry* findEntry(REFCLSID clsid) {
    for (auto& entry : g_objectMap)
        if (entry.clsid == clsid) return &entry;
    return nullptr;
}

}  // namespace

CKavoAPODllModule& CKavoAPODllModule::instance() {
    static CKavoAPODllModule module;
    return module;
}

HRESULT CKavoAPODllModule::getClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    ObjectMapEntry* entry = findEntry(clsid);
    if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
    ClassFactory* factory;
    {
        std::lock_guard lock(critSec_);
        // Built in place inside the static array and never reset, so the pointer taken below stays
        // valid after the lock is released.
        if (!entry->factory) entry->factory.emplace(entry->create);
        factory = &*entry->factory;
    }
    return factory->QueryInterface(riid, object);
}

bool CKavoAPODllModule::updateClassRegistry(REFCLSID clsid, com::RegistryFile& registry, const std::string& path,
                                            bool registering, std::string* error) {
    // Shares the map with getClassObject; an unknown class fails here before the registry is
    // touched.
    const ObjectMapEntry* entry = findEntry(clsid);
    if (!entry) {
        if (error) *error = "class not in the object map";
        return false;
    }
    return com::applyRegistrationScript(registry, entry->script, {{"MODULE", path}, {"APPID", kAppId}}, registering,
                                        error);
}

bool CKavoAPODllModule::updateRegistry(com::RegistryFile& registry, const std::string& path, bool registering,
                                       std::string* error) {
    if (!com::applyRegistrationScript(registry, registration::kModuleScript, {{"MODULE", path}, {"APPID", kAppId}},
                                      registering, error))
        return false;
    // The module's script goes first, then the classes in map order. The first failure ends the
    // run, and what was applied before it is not rolled back here.
    for (const auto& entry : g_objectMap)
        if (!updateClassRegistry(entry.clsid, registry, path, registering, error)) return false;
    return true;
}

std::string CKavoAPODllModule::modulePath() {
    Dl_info info{};
    // Looking up an address inside this library yields the library's own path rather than that of
    // the host process. An empty string means the lookup failed.
    if (dladdr(reinterpret_cast<void*>(&CKavoAPODllModule::modulePath), &info) && info.dli_fname) return info.dli_fname;
    return {};
}

}  // namespace kavo::apo
