// The library's exported entry points and its unload hook; everything else is hidden.

#include "apo/com/KavoApoModule.h"
#include "apo/rtlog/ApoLog.h"

#define KAVO_EXPORT extern "C" __attribute__((visibility("default")))

KAVO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return kavo::apo::CKavoAPODllModule::instance().getClassObject(clsid, riid, object);
}

KAVO_EXPORT HRESULT DllCanUnloadNow() { return kavo::apo::CKavoAPODllModule::instance().canUnloadNow(); }

// Runs when the library is unloaded (and at process exit): the logger's writer thread runs
// code of this library, so it must have ended before the library is unmapped.
__attribute__((destructor)) static void kavoApoUnload() { apoLogStop(); }
