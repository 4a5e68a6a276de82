// The route key every agent service files a route under.

#include "services/ApoRouteKey.h"

#include <gtest/gtest.h>

namespace kavo::services {
namespace {

TEST(RouteKey, NormalisesDeviceKeyAndEndpointIdIntoOneKey) {
    const struct {
        const char* deviceKey;
        const char* endpointId;
        const char* key;
    } cases[] = {
        // A full endpoint id and its upper-cased braced GUID give the same key.
        {"TalumaM1", "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}", "TalumaM1::{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}"},
        {"TalumaM1", "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}", "TalumaM1::{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}"},
        {"  Taluma M-1./\\ ", "  {5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}  ", "TalumaM1::{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}"},
        // Letter case of the device key is kept; an id without a trailing GUID is upper-cased whole.
        {"talumaM1", "hw:1,0", "talumaM1::HW:1,0"},
        {"TalumaM1", "{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}.suffix", "TalumaM1::{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}.SUFFIX"},
        // A GUID of the wrong length is no GUID.
        {"TalumaM1", "x{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1}", "TalumaM1::X{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1}"},
        // Nor is one with a letter beyond f; dashes count wherever they stand.
        {"TalumaM1", "a.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1g}", "TalumaM1::A.{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1G}"},
        {"TalumaM1", "a.{------------------------------------}", "TalumaM1::{------------------------------------}"},
        // Either part empty, or nothing but blanks and separators: no key.
        {"", "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}", ""},
        {" -./\\ ", "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}", ""},
        {"TalumaM1", "   ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makeRouteKey(QString::fromUtf8(c.deviceKey), QString::fromUtf8(c.endpointId)), QString::fromUtf8(c.key))
            << c.deviceKey << " / " << c.endpointId;
    }
}

TEST(RouteKey, NormalisingTwiceChangesNothing) {
    for (const char* id : {"{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}", "hw:1,0", " abc "}) {
        const QString once = normalizeEndpointId(QString::fromUtf8(id));
        EXPECT_EQ(normalizeEndpointId(once), once);
    }
    const QString key = normalizeDeviceKey(QStringLiteral(" Taluma M-1 "));
    EXPECT_EQ(key, QStringLiteral("TalumaM1"));
    EXPECT_EQ(normalizeDeviceKey(key), key);
}

}  // namespace
}  // namespace kavo::services
