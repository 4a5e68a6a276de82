// The library as the engine loads it: the real KavoAPO.so from the program folder, its two
// exports, its class factories and lock count, and the identity of its objects; then its
// registration content in the registry stand-in and creation through the COM runtime.

#include "EndpointFixture.h"

#include "apo/contract/KavoApoIds.h"
#include "apo/com/KavoApoModule.h"
#include "apo/platform/ComPtr.h"
#include "apo/platform/ComRuntime.h"
#include "apo/platform/Registry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kavo;
using com::ComPtr;

namespace {

// Loads the built KavoAPO.so from the folder named by KAVO_PROGRAM_DIR, which must be set, and
// exercises it through its two exported functions; later tests check its registration and its
// creation by CLSID. The Library fixture opens the file and resolves the exports before each test,
// and its factory helper leads from there to objects. Because the library stays mapped between
// these tests, its count of live objects and server locks carries over, so each test must release
// what it takes. The registration tests use the module linked into the test program with a
// registry kept in a temporary folder.
std::filesystem::path libraryPath() { return std::filesystem::path(std::getenv("KAVO_PROGRAM_DIR")) / "KavoAPO.so"; }

class Library : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept mapped: the unload itself is the COM runtime case below.
        handle = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(handle, nullptr) << dlerror();
        getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
        ASSERT_TRUE(getClassObject && canUnloadNow);
    }
    void TearDown() override {
        // Runs even when SetUp failed, so the handle may still be null.
        if (handle) dlclose(handle);
    }
    // Serves the stream effect's class unless told otherwise. A failure is recorded without ending
    // the calling test, because the function returns a value.
    ComPtr<IClassFactory> factory(const CLSID& clsid = CLSID_KavoAPOSFX) {
        ComPtr<IClassFactory> f;
        EXPECT_EQ(getClassObject(clsid, IID_IClassFactory, f.putVoid()), S_OK);
        return f;
    }
    void* handle = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
};

}  // namespace

TEST_F(Library, ExportsOnlyItsTwoEntryPoints) {
    // dlsym finds exported names only, so a null result shows that the name is not visible from
    // outside the library.
    EXPECT_EQ(dlsym(handle, "DllRegisterServer"), nullptr);
    EXPECT_EQ(dlsym(handle, "apoLog"), nullptr);  // the logger and platform code stay private
}

TEST_F(Library, RefusesUnknownClassesAndNullPointers) {
    // A non-null marker, so the null checks show that a refused call clears the caller's pointer.
    // It is set again before the second call because the first one has already cleared it.
    void* object = reinterpret_cast<void*>(0x1);
    // Class and interface ids share one GUID type, so an interface id can stand in for a class
    // nobody registered. The enumerator's id below is a genuine class, only not one this library
    // serves.
    EXPECT_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(getClassObject(CLSID_MMDeviceEnumerator, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(getClassObject(CLSID_KavoAPOSFX, IID_IClassFactory, nullptr), E_POINTER);
    // The class is known, but the interface asked for belongs to the effect and not to its
    // factory, hence another error than for an unknown class.
    EXPECT_EQ(getClassObject(CLSID_KavoAPOSFX, IID_IAudioProcessingObject, &object), E_NOINTERFACE);

    ComPtr<IUnknown> aggregated;
    auto f = factory();
    // Any non-null outer object asks for aggregation; the factory itself is just a pointer at
    // hand.
    EXPECT_EQ(f->CreateInstance(reinterpret_cast<IUnknown*>(f.get()), IID_IUnknown, aggregated.putVoid()),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, aggregated.putVoid()), E_NOINTERFACE);
    EXPECT_FALSE(aggregated);
    EXPECT_EQ(canUnloadNow(), S_OK);  // a refused creation leaves no object behind
}

TEST_F(Library, CanUnloadOnlyWithoutLiveObjectsOrServerLocks) {
    EXPECT_EQ(canUnloadNow(), S_OK);
    auto f = factory();
    EXPECT_EQ(canUnloadNow(), S_OK);  // a cached factory holds no lock
    ComPtr<IUnknown> first, second;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, first.putVoid()), S_OK);
    // Two objects show that the library counts them: releasing the first must not yet allow the
    // unload.
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, second.putVoid()), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    first.reset();
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    second.reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
    f->LockServer(TRUE);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    // Every LockServer(TRUE) needs its FALSE. A lock left over would make the S_OK checks of later
    // tests in the same process fail.
    f->LockServer(FALSE);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(Library, EveryInterfaceOfTheEffectSharesOneIdentity) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(factory()->CreateInstance(nullptr, IID_IUnknown, unknown.putVoid()), S_OK);
    ComPtr<IUnknown> custom;
    ASSERT_EQ(unknown->QueryInterface(IID_IKavoAPOSFX, custom.putVoid()), S_OK);
    // The effect's own interface id yields the very pointer that stands for its identity, not a
    // separate interface.
    EXPECT_EQ(unknown.get(), custom.get());

    ComPtr<IUnknown> fx1, fx2;
    ASSERT_EQ(unknown->QueryInterface(IID_IAudioSystemEffects, fx1.putVoid()), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IAudioSystemEffects2, fx2.putVoid()), S_OK);
    // IAudioSystemEffects2 extends IAudioSystemEffects, so one pointer can serve both ids.
    EXPECT_EQ(fx1.get(), fx2.get());

    for (const IID* iid : {&IID_IMMNotificationClient, &IID_IAudioProcessingObjectRT, &IID_IAudioProcessingObject,
                           &IID_IAudioProcessingObjectConfiguration, &IID_IAudioSystemEffects2}) {
        // The first pointer may differ from one interface to the next. COM requires only that
        // asking any of them for IUnknown leads back to the same address, and that is what back
        // checks.
        ComPtr<IUnknown> p, back;
        ASSERT_EQ(unknown->QueryInterface(*iid, p.putVoid()), S_OK) << com::guidToString(*iid);
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, back.putVoid()), S_OK);
        EXPECT_EQ(back.get(), unknown.get()) << com::guidToString(*iid);
    }
    ComPtr<IUnknown> none;
    EXPECT_EQ(unknown->QueryInterface(IID_IClassFactory, none.putVoid()), E_NOINTERFACE);
    EXPECT_FALSE(none);
    EXPECT_EQ(unknown->QueryInterface(IID_IAudioSystemEffects, nullptr), E_POINTER);
}

TEST_F(Library, ReportsItsRegistrationProperties) {
    ComPtr<IAudioProcessingObject> apo;
    ASSERT_EQ(factory()->CreateInstance(nullptr, IID_IAudioProcessingObject, apo.putVoid()), S_OK);
    APO_REG_PROPERTIES* p = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&p), S_OK);
    EXPECT_EQ(p->clsid, CLSID_KavoAPOSFX);
    EXPECT_EQ(p->Flags, 14u);
    EXPECT_EQ(std::u16string(p->szFriendlyName), u"CKavoAPOSFX");
    EXPECT_EQ(p->u32MajorVersion, 1u);
    EXPECT_EQ(p->u32MinorVersion, 0u);
    // The four connection limits are compared as one sum: one input and one output, each as
    // minimum and maximum, gives 1 + 1 + 1 + 1 = 4.
    EXPECT_EQ(p->u32MinInputConnections + p->u32MaxInputConnections + p->u32MinOutputConnections +
                  p->u32MaxOutputConnections,
              4u);
    // The largest 32-bit value, which in effect sets no limit on instances.
    EXPECT_EQ(p->u32MaxInstances, 0xFFFFFFFFu);
    ASSERT_EQ(p->u32NumAPOInterfaces, 1u);
    EXPECT_EQ(p->iidAPOInterfaceList[0], IID_IKavoAPOSFX);
    CoTaskMemFree(p);
}

TEST(Registration, WritesAndRemovesTheClassAndApplicationKeys) {
    test::TempDir dir;
    com::RegistryFile registry(dir.path() / "hkcr.json");
    auto& module = apo::CKavoAPODllModule::instance();
    std::string error;
    ASSERT_TRUE(module.updateRegistry(registry, "/opt/kavo/KavoAPO.so", true, &error)) << error;

    const std::string appId = "{0A21D954-674A-4C09-806E-DB4FBE8F199C}";
    const std::string sfx = "CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}";
    EXPECT_EQ(registry.value("AppID\\" + appId), "KavoAPODll");
    // The application is registered twice: under its id with the name as value, and under the
    // library name with an entry that leads back to the id.
    EXPECT_EQ(registry.value("AppID\\KavoAPODll.DLL", "AppID"), appId);
    EXPECT_EQ(registry.value(sfx), "KavoAPOSFX Class");
    EXPECT_EQ(registry.value(sfx + "\\InprocServer32"), "/opt/kavo/KavoAPO.so");
    EXPECT_EQ(registry.value(sfx + "\\InprocServer32", "ThreadingModel"), "Both");

    // The same call with false removes what it wrote.
    ASSERT_TRUE(module.updateRegistry(registry, "/opt/kavo/KavoAPO.so", false, &error)) << error;
    EXPECT_FALSE(registry.keyExists(sfx));
    EXPECT_FALSE(registry.keyExists("AppID\\" + appId));
    // The parent keys hold entries of other classes too, so unregistering must remove only the
    // module's own subkeys and leave these in place.
    EXPECT_TRUE(registry.keyExists("AppID"));
    EXPECT_TRUE(registry.keyExists("CLSID"));
    // A class the module does not serve is refused, even when asked to register.
    EXPECT_FALSE(module.updateClassRegistry(CLSID_MMDeviceEnumerator, registry, "x", true));
}

TEST(Registration, TheInstallerCopyWritesWhatTheLibraryWould) {
    test::TempDir dir;
    std::ifstream in(std::filesystem::path(std::getenv("KAVO_PROGRAM_DIR")) / "registration" / "KavoAPO.rgs");
    std::stringstream script;
    script << in.rdbuf();
    com::RegistryFile installed(dir.path() / "installed.json"), fromLibrary(dir.path() / "library.json");
    // MODULE is the script's placeholder for the library path. Both sides get the same path, so it
    // cannot cause a difference between the files.
    ASSERT_TRUE(com::applyRegistrationScript(installed, script.str(), {{"MODULE", "/m.so"}}, true));
    ASSERT_TRUE(apo::CKavoAPODllModule::instance().updateRegistry(fromLibrary, "/m.so", true));
    ASSERT_TRUE(installed.save() && fromLibrary.save());
    auto read = [](const std::filesystem::path& p) {
        std::stringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    };
    // Compares the saved files as text, so keys, values and their layout must all agree. A change
    // to the library's registration has to be made in the installer's script as well.
    EXPECT_EQ(read(dir.path() / "installed.json"), read(dir.path() / "library.json"));
}

TEST(ComRuntimeLoading, CreatesTheEffectFromTheRegisteredLibraryAndUnloadsIt) {
    test::EndpointFixture endpoint;  // temporary roots, so a private registry stand-in
    com::RegistryFile registry(com::RegistryFile::classesRootPath());
    // Here the real library path is registered, not a made-up one as in the tests above, because
    // the COM runtime has to load the file.
    ASSERT_TRUE(apo::CKavoAPODllModule::instance().updateRegistry(registry, libraryPath().string(), true));
    // CoCreateInstance is not handed this registry object, so the entries must be saved to the
    // class root file before the call.
    ASSERT_TRUE(registry.save());

    ComPtr<IAudioProcessingObject> apo;
    ASSERT_EQ(CoCreateInstance(CLSID_KavoAPOSFX, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject,
                               apo.putVoid()),
              S_OK);
    EXPECT_EQ(com::loadedLibraryCount(), 1u);
    // Asks for unused libraries to be unloaded while the effect still exists, so the count must
    // stay at 1.
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::loadedLibraryCount(), 1u);  // an effect is alive
    apo.reset();
    // Releasing the effect does not unload the library by itself in this test's sequence; the
    // count is read after this call, once the library has no live object left.
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::loadedLibraryCount(), 0u);
}
