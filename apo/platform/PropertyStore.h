#pragma once
// Property stores as the endpoint exposes them: keys, variants and the read interface,
// plus an in-memory store that the host fills for an endpoint (and tests for a fixture).

#include "apo/platform/ComTypes.h"

#include <atomic>
#include <mutex>
#include <vector>

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b);

using VARTYPE = std::uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_LPWSTR = 31;
constexpr VARTYPE VT_CLSID = 72;

struct PROPVARIANT {
    VARTYPE vt;
    std::uint16_t reserved1, reserved2, reserved3;
    union {
        std::int32_t lVal;
        std::uint32_t ulVal;
        LPWSTR pwszVal;   // VT_LPWSTR, task memory
        LPWSTR bstrVal;   // VT_BSTR, task memory here
        CLSID* puuid;     // VT_CLSID, task memory
        std::uint64_t raw;
    };
};
static_assert(sizeof(PROPVARIANT) == 16);

void PropVariantInit(PROPVARIANT* pv);
HRESULT PropVariantClear(PROPVARIANT* pv);
HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src);

constexpr DWORD STGM_READ = 0x0;

struct IPropertyStore : IUnknown {
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
    virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
    virtual HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) = 0;
    virtual HRESULT Commit() = 0;

protected:
    ~IPropertyStore() = default;
};
extern const IID IID_IPropertyStore;

namespace kavo::com {

// A store of copied values; a missing key reads as VT_EMPTY with S_OK, as on the platform.
class MemoryPropertyStore final : public IPropertyStore {
public:
    static MemoryPropertyStore* create();  // one reference for the caller

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetCount(DWORD* count) override;
    HRESULT GetAt(DWORD index, PROPERTYKEY* key) override;
    HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override;
    HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) override;
    HRESULT Commit() override { return S_OK; }

    void setUInt32(const PROPERTYKEY& key, std::uint32_t value);
    void setString(const PROPERTYKEY& key, const std::u16string& value, VARTYPE vt = VT_LPWSTR);
    void setClsid(const PROPERTYKEY& key, const CLSID& value);
    void remove(const PROPERTYKEY& key);
    // Makes GetValue of the key fail with this code (a store that refuses a read).
    void failKey(const PROPERTYKEY& key, HRESULT hr);

private:
    MemoryPropertyStore() = default;
    ~MemoryPropertyStore();
    struct Entry {
        PROPERTYKEY key;
        PROPVARIANT value;
        HRESULT failure;
    };
    Entry* find(const PROPERTYKEY& key);
    Entry& slot(const PROPERTYKEY& key);

    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace kavo::com
