#pragma once
// Whether an effect is active on an endpoint: system effects allowed, the effect's own
// enable property a non-zero 32-bit unsigned value, and a mode other than RAW.

#include "apo/platform/ComPtr.h"
#include "apo/platform/MMDevice.h"
#include "apo/platform/PropertyStore.h"

#include <atomic>

namespace kavo::apo {

int isEffectEnabled(IPropertyStore* store, const PROPERTYKEY& key, const GUID& mode);
bool isKnownProcessingMode(const GUID& mode);

// Creates the device enumerator when missing and registers `client` once; `registered`
// becomes true only when the registration succeeded.
HRESULT registerEndpointNotifications(com::ComPtr<IMMDeviceEnumerator>& enumerator, bool& registered,
                                      IMMNotificationClient* client);

// What both effects do under their effects lock:
// GetEffectsList keeps a duplicate of `event` in `changedEvent` (replacing the earlier one)
// and lists KavoApoEffectId while `active`.
HRESULT reportEffectsList(HANDLE& changedEvent, bool active, LPGUID* effectIds, UINT* count, HANDLE event);
// A property notification: for the effect's enable key or the system-effects switch, the
// flag is read again and `changedEvent` signalled when it changes.
void refreshEffectEnabled(const PROPERTYKEY& changedKey, IPropertyStore* store, const PROPERTYKEY& enableKey,
                          const GUID& mode, std::atomic<int>& enabled, HANDLE changedEvent);

}  // namespace kavo::apo
