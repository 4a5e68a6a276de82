/*
 * Reads two endpoint properties to decide whether the effect runs, and matches mode GUIDs against
 * a list of seven.
 */
#include "apo/EffectEnable.h"

#include "apo/platform/AudioApo.h"

namespace kavo::apo {

namespace {
// The type tag is tested first because ulVal shares a union with the other value kinds.
bool isNonZeroUInt32(const PROPVARIANT& v) { return v.vt == VT_UI4 && v.ulVal != 0; }
}  // namespace

int isEffectEnabled(IPropertyStore* store, const PROPERTYKEY& key, const GUID& mode) {
    if (!store) return 0;
    PROPVARIANT v;
    PropVariantInit(&v);
    // A failed read of the system-effects switch counts as "effects disabled".
    const bool allowed = SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &v)) && !isNonZeroUInt32(v);
    // The variant is reused for the second read, so whatever the first one holds is released and
    // the type is back to VT_EMPTY.
    PropVariantClear(&v);
    const bool keyOn = SUCCEEDED(store->GetValue(key, &v)) && isNonZeroUInt32(v);
    PropVariantClear(&v);
    return allowed && keyOn && !(mode == AUDIO_SIGNALPROCESSINGMODE_RAW) ? 1 : 0;
}

bool isKnownProcessingMode(const GUID& mode) {
    for (const GUID* known : {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &AUDIO_SIGNALPROCESSINGMODE_RAW,
                              &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, &AUDIO_SIGNALPROCESSINGMODE_SPEECH,
                              &AUDIO_SIGNALPROCESSINGMODE_MEDIA, &AUDIO_SIGNALPROCESSINGMODE_MOVIE,
                              &AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION})
        if (*known == mode) return true;
    return false;
}

}  // namespace kavo::apo
