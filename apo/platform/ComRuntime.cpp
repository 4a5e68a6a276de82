/*
 * Creates COM objects inside one process. A request goes through CoGetClassObject, which first
 * looks among the class objects registered under cookies, then finds a library path in the
 * registry file, loads that library and asks it for the class. The registrations and the loaded
 * libraries live in one shared Runtime behind one mutex. A library stays loaded until
 * CoFreeUnusedLibraries finds it willing to go.
 */
#include "apo/platform/ComRuntime.h"

#include "apo/platform/Registry.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

// malloc(0) may return null, so a request for 0 bytes takes 1; null then means only that memory
// ran out.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

namespace {

struct Registered {
    CLSID clsid;
    IUnknown* object;
};

struct Library {
    std::string path;
    void* handle;
    DllGetClassObjectFn getClassObject;
    DllCanUnloadNowFn canUnloadNow;
};

struct Runtime {
    std::mutex mutex;
    std::map<DWORD, Registered> registered;
    DWORD nextCookie = 1;
    std::vector<Library> libraries;
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD* cookie) {
    if (!classObject || !cookie) return E_POINTER;
    auto& r = runtime();
    std::lock_guard lock(r.mutex);
    classObject->AddRef();
    *cookie = r.nextCookie++;
    r.registered[*cookie] = {clsid, classObject};
    return S_OK;
}

// Takes the entry out under the lock but releases the object after it: the last Release can run a
// destructor that calls back into this runtime, and the mutex is not recursive.
HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown* object = nullptr;
    {
        auto& r = runtime();
        std::lock_guard lock(r.mutex);
        auto it = r.registered.find(cookie);
        if (it == r.registered.end()) return E_INVALIDARG;
        object = it->second.object;
        r.registered.erase(it);
    }
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto& r = runtime();
    std::unique_lock lock(r.mutex);
    // The map runs in cookie order, so when cookies 1 and 2 hold the same class, 1 answers until
    // it is revoked.
    for (const auto& [cookie, entry] : r.registered)
        if (entry.clsid == clsid) return entry.object->QueryInterface(riid, object);

    kavo::com::RegistryFile registry(kavo::com::RegistryFile::classesRootPath());
    if (!registry.load()) return REGDB_E_CLASSNOTREG;
    const auto path = registry.value("CLSID\\" + kavo::com::guidToString(clsid) + "\\InprocServer32");
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;

    DllGetClassObjectFn getClassObject = nullptr;
    // Libraries are matched by path, not by class, so two classes with the same path share one
    // handle.
    for (const auto& lib : r.libraries)
        if (lib.path == *path) getClassObject = lib.getClassObject;
    if (!getClassObject) {
        void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return CO_E_DLLNOTFOUND;
        auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
        auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
        if (!get || !canUnload) {
            dlclose(handle);
            return CO_E_ERRORINDLL;
        }
        r.libraries.push_back({*path, handle, get, canUnload});
        getClassObject = get;
    }
    // Unlocked first, since the library's code may itself call functions here that take the mutex.
    lock.unlock();
    return getClassObject(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    auto& r = runtime();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.libraries, [](const Library& lib) {
        if (lib.canUnloadNow() != S_OK) return false;
        dlclose(lib.handle);
        return true;
    });
}

namespace kavo::com {
std::size_t loadedLibraryCount() {
    auto& r = runtime();
    std::lock_guard lock(r.mutex);
    return r.libraries.size();
}
}  // namespace kavo::com
