/*
 * Reads the two ids that select a stream's parameter file from the endpoint's property store and
 * converts them to UTF-8 text.
 */
#include "apo/contract/ParamsPathResolver.h"

#include "apo/platform/MMDevice.h"

namespace kavo::apo {

std::string readContainerId(IPropertyStore* store) {
    if (!store) return {};
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string out;
    if (SUCCEEDED(store->GetValue(PKEY_Device_ContainerId, &v))) {
        // The container id is accepted either as a string or as a GUID, which is turned into text.
        if ((v.vt == VT_LPWSTR || v.vt == VT_BSTR) && v.pwszVal) out = wideToUtf8(v.pwszVal);
        else if (v.vt == VT_CLSID && v.puuid) out = com::guidToString(*v.puuid);
    }
    // Runs after a failed read as well: v was initialised above, and memory GetValue put into it
    // is released here.
    PropVariantClear(&v);
    return out;
}

std::string readEndpointGuid(IPropertyStore* store) {
    if (!store) return {};
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string out;
    if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_GUID, &v)) && (v.vt == VT_LPWSTR || v.vt == VT_BSTR) && v.pwszVal)
        out = normalizeBracedGuid(wideToUtf8(v.pwszVal));
    PropVariantClear(&v);
    return out;
}

}  // namespace kavo::apo
