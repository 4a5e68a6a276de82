#pragma once
// The COM runtime stand-in, one per process (libkavo_com.so, shared by the host and every
// library it loads): task memory, class objects registered by the process, and the
// creation of classes that live in registered in-process libraries.

#include "apo/platform/ComTypes.h"

#include <cstddef>
#include <filesystem>

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;

void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* p);

// Class objects that the process itself serves (the host's device enumerator, a test's fake).
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// A class object: one registered by the process, else the class's InprocServer32 library
// from the registry stand-in, loaded once and asked through its DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID riid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
// Unloads every loaded library whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

namespace kavo::com {
// How many in-process libraries are loaded now (for the host's log and tests).
std::size_t loadedLibraryCount();
}  // namespace kavo::com
