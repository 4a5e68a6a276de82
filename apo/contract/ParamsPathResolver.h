#pragma once
// The route context a stream effect reads from its endpoint's property store; with it the effect
// finds its apo_params.json (ParamsFileRoute.h).

#include "apo/contract/ParamsFileRoute.h"
#include "apo/contract/PathTokens.h"
#include "apo/platform/PropertyStore.h"

#include <string>

namespace kavo::apo {

// Property reads; a null store, a failed read or another type gives "".
std::string readContainerId(IPropertyStore* store);
std::string readEndpointGuid(IPropertyStore* store);

}  // namespace kavo::apo
