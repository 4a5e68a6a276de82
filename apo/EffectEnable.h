#pragma once
// Whether an effect is active on an endpoint: system effects allowed, the effect's own
// enable property a non-zero 32-bit unsigned value, and a mode other than RAW.

#include "apo/platform/PropertyStore.h"

namespace kavo::apo {

int isEffectEnabled(IPropertyStore* store, const PROPERTYKEY& key, const GUID& mode);
bool isKnownProcessingMode(const GUID& mode);

}  // namespace kavo::apo
