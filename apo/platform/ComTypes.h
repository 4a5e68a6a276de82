#pragma once
// The COM contract as the effect library and its host use it: result codes, GUIDs,
// IUnknown and the class factory. Our own declarations, laid out for x86-64 Linux.

#include <cstdint>
#include <string>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using UINT32 = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using WCHAR = char16_t;  // UTF-16 where the contract fixes it; wchar_t is 32 bits here
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using HANDLE = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr HRESULT hresultOf(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hresultOf(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresultOf(0x80004002u);
constexpr HRESULT E_POINTER = hresultOf(0x80004003u);
constexpr HRESULT E_FAIL = hresultOf(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = hresultOf(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hresultOf(0x80070057u);
constexpr HRESULT E_HANDLE = hresultOf(0x80070006u);
constexpr HRESULT CLASS_E_NOAGGREGATION = hresultOf(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresultOf(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = hresultOf(0x80040154u);
constexpr HRESULT CO_E_DLLNOTFOUND = hresultOf(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = hresultOf(0x800401F9u);

constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return error == 0 ? S_OK : hresultOf((error & 0xFFFFu) | 0x80070000u);
}

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    friend bool operator==(const GUID& a, const GUID& b);
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;

namespace kavo::com {

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, any case); false when malformed.
bool parseGuid(const std::string& text, GUID& out);
// A GUID literal "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" for constants, evaluated at compile
// time so constants never depend on the order of static initialisation.
constexpr GUID guid(const char* t) {
    auto hex = [](char c) -> std::uint32_t {
        return c >= '0' && c <= '9' ? std::uint32_t(c - '0')
             : c >= 'a' && c <= 'f' ? std::uint32_t(c - 'a' + 10)
             : c >= 'A' && c <= 'F' ? std::uint32_t(c - 'A' + 10)
             : throw "not a hex digit";
    };
    auto field = [&](int at, int digits) {
        std::uint32_t v = 0;
        for (int i = 0; i < digits; ++i) v = (v << 4) | hex(t[at + i]);
        return v;
    };
    GUID g{field(0, 8), static_cast<std::uint16_t>(field(9, 4)), static_cast<std::uint16_t>(field(14, 4)), {}};
    for (int i = 0; i < 2; ++i) g.Data4[i] = static_cast<std::uint8_t>(field(19 + 2 * i, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(field(24 + 2 * i, 2));
    return g;
}
// Braced upper-case text, the form StringFromCLSID gives.
std::string guidToString(const GUID& g);

}  // namespace kavo::com

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;  // objects go away through Release
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;

// The two entry points of an in-process server library.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
