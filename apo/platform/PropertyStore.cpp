/*
 * Manages variants that own task memory and implements a reference-counted property store on top
 * of them. Strings and class ids are deep-copied on the way in by SetValue and on the way out by
 * GetValue, so a caller and the store do not share those buffers. The typed setters build a
 * temporary variant and pass it to SetValue. mutex_ guards the entries, and find and slot take no
 * lock themselves, so their callers must hold it.
 */
#include "apo/platform/PropertyStore.h"

#include "apo/platform/ComRuntime.h"

#include <cstring>

// All zero bits mean VT_EMPTY with a null pointer. Nothing is freed, so a variant that owns memory
// must be cleared instead.
void PropVariantInit(PROPVARIANT* pv) { std::memset(pv, 0, sizeof *pv); }

HRESULT PropVariantClear(PROPVARIANT* pv) {
    if (!pv) return S_OK;
    switch (pv->vt) {
    case VT_LPWSTR:
    case VT_BSTR:
        // pwszVal and bstrVal share the union's storage, so this frees either kind.
        CoTaskMemFree(pv->pwszVal);
        break;
    case VT_CLSID:
        CoTaskMemFree(pv->puuid);
        break;
    default:
        break;
    }
    // Back to VT_EMPTY, so clearing the same variant again does not free the memory twice.
    PropVariantInit(pv);
    return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src) {
    if (!dest || !src) return E_POINTER;
    // The old content of dest is overwritten, not freed; SetValue therefore clears the entry
    // before it copies.
    PropVariantInit(dest);
    dest->vt = src->vt;
    switch (src->vt) {
    case VT_LPWSTR:
    case VT_BSTR: {
        if (!src->pwszVal) break;
        // Counts the terminator: a three-character string gives n = 4, which is 8 bytes.
        const std::size_t n = std::char_traits<char16_t>::length(src->pwszVal) + 1;
        dest->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
        if (!dest->pwszVal) return E_OUTOFMEMORY;
        std::memcpy(dest->pwszVal, src->pwszVal, n * sizeof(WCHAR));
        break;
    }
    case VT_CLSID:
        if (!src->puuid) break;
        dest->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
        if (!dest->puuid) return E_OUTOFMEMORY;
        *dest->puuid = *src->puuid;
        break;
    default:
        // raw spans the whole 8-byte union, so a scalar is copied whichever member it was set
        // through.
        dest->raw = src->raw;
        break;
    }
    return S_OK;
}

namespace kavo::com {

MemoryPropertyStore* MemoryPropertyStore::create() { return new MemoryPropertyStore; }

MemoryPropertyStore::~MemoryPropertyStore() {
    for (auto& e : entries_) PropVariantClear(&e.value);
}

HRESULT MemoryPropertyStore::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyStore) {
        *object = static_cast<IPropertyStore*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG MemoryPropertyStore::AddRef() { return ++refs_; }

ULONG MemoryPropertyStore::Release() {
    // The count is kept in a local because refs_ is gone after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT MemoryPropertyStore::GetCount(DWORD* count) {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<DWORD>(entries_.size());
    return S_OK;
}

HRESULT MemoryPropertyStore::GetAt(DWORD index, PROPERTYKEY* key) {
    if (!key) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (index >= entries_.size()) return E_INVALIDARG;
    *key = entries_[index].key;
    return S_OK;
}

HRESULT MemoryPropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* value) {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    std::lock_guard lock(mutex_);
    Entry* e = find(key);
    if (!e) return S_OK;
    if (FAILED(e->failure)) return e->failure;
    return PropVariantCopy(value, &e->value);
}

HRESULT MemoryPropertyStore::SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) {
    std::lock_guard lock(mutex_);
    Entry& e = slot(key);
    PropVariantClear(&e.value);
    // A new value cancels a failure set by failKey.
    e.failure = S_OK;
    return PropVariantCopy(&e.value, &value);
}

void MemoryPropertyStore::setUInt32(const PROPERTYKEY& key, std::uint32_t value) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = value;
    SetValue(key, pv);
}

void MemoryPropertyStore::setString(const PROPERTYKEY& key, const std::u16string& value, VARTYPE vt) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = vt;
    // The const_cast only fits the field's type. vt must be one of the two string types, since
    // another type would store the bare pointer instead of a copy.
    pv.pwszVal = const_cast<LPWSTR>(value.c_str());
    SetValue(key, pv);  // copies
}

void MemoryPropertyStore::setClsid(const PROPERTYKEY& key, const CLSID& value) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    // puuid needs a non-const pointer, and this local outlives the SetValue call that copies it.
    CLSID copy = value;
    pv.vt = VT_CLSID;
    pv.puuid = &copy;
    SetValue(key, pv);
}

void MemoryPropertyStore::remove(const PROPERTYKEY& key) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](Entry& e) {
        if (!(e.key == key)) return false;
        // PROPVARIANT has no destructor, so erasing the entry alone would leak its buffer.
        PropVariantClear(&e.value);
        return true;
    });
}

void MemoryPropertyStore::failKey(const PROPERTYKEY& key, HRESULT hr) {
    std::lock_guard lock(mutex_);
    // An unknown key gets an empty entry here, which GetCount and GetAt then include.
    slot(key).failure = hr;
}

MemoryPropertyStore::Entry* MemoryPropertyStore::find(const PROPERTYKEY& key) {
    for (auto& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

MemoryPropertyStore::Entry& MemoryPropertyStore::slot(const PROPERTYKEY& key) {
    if (Entry* e = find(key)) return *e;
    Entry e{key, {}, S_OK};
    PropVariantInit(&e.value);
    entries_.push_back(e);
    // The next push_back may move the entries, so the reference is good only while the caller
    // holds the lock and adds nothing.
    return entries_.back();
}

}  // namespace kavo::com
