// The control-pipe client's pure rules: route keys, the log texts of paths and values, and
// the environment switches.

#include "BridgeTestSupport.h"

#include "services/ApoPathText.h"
#include "services/ApoRouteKey.h"

#include <gtest/gtest.h>

#include <QJsonObject>

namespace kavo::services {
namespace {

// Each part is cleaned in its own way before the two are joined with "::". The device key loses
// spaces, hyphens, dots, slashes and backslashes but keeps its case, so "a.b/c\d e" becomes
// "abcde". The endpoint id is trimmed and put in upper case but keeps its inner spaces, as the
// "TRAILING" row shows. When either part ends up empty the whole key is empty, so " - . " gives ""
// and not a key that starts with "::".
TEST(ApoRouteKey, NormalisesBothPartsAndJoinsThem) {
    struct Row {
        QString deviceKey, endpointId, routeKey;
    } rows[] = {
        {" Taluma-M1 ", "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}",
         "TalumaM1::{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}"},
        {"a.b/c\\d e", " plain-endpoint ", "abcde::PLAIN-ENDPOINT"},
        {"Key", "{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f} trailing", "Key::{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F} TRAILING"},
        {" - . ", "{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}", ""},
        {"Key", "   ", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(makeRouteKey(row.deviceKey, row.endpointId), row.routeKey) << row.deviceKey.toStdString();
    EXPECT_EQ(normalizeDeviceKey("Taluma M1"), "TalumaM1");
    EXPECT_EQ(normalizeEndpointId(""), "");
}

// The rows fix where the module sits: two segments after "profiles", wherever that segment stands,
// so "x/profiles/a/b" gives "b" for the module and also for the parameter, which is the last
// segment. EqChain is shortened to "eq". A path too short to have a module says "unknown", and the
// last row shows that blank segments are dropped and the others trimmed.
TEST(ApoPathText, NamesModuleParamAndValue) {
    struct Row {
        QString path, module, param;
    } rows[] = {
        {"profiles/{P}/EqChain/eqProfiles/{E}/bands/0/gain_db", "eq", "gain_db"},
        {"profiles/{P}/Compressor/threshold_db", "Compressor", "threshold_db"},
        {"a/b/c/d", "c", "d"},
        {"profiles/x/y/z", "y", "z"},
        {"x/profiles/a/b", "b", "b"},
        {"compressor/threshold_db", "unknown", "threshold_db"},
        {"", "unknown", "unknown"},
        {"/ a /b//c/ d /", "c", "d"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(apoModuleName(row.path), row.module) << row.path.toStdString();
        EXPECT_EQ(apoParamName(row.path), row.param) << row.path.toStdString();
    }
    // The value is printed as a one-element compact JSON array, so a bare number or boolean and a
    // whole object get the same outer brackets.
    EXPECT_EQ(jsonValueLogText(0.5), "[0.5]");
    EXPECT_EQ(jsonValueLogText(true), "[true]");
    EXPECT_EQ(jsonValueLogText(QJsonObject{{"a", 1}}), "[{\"a\":1}]");
}

// A disabling variable counts when its trimmed text is a yes word in either case: "1", " TRUE ", "
// YES" and "on" do, while "0" and "nope" do not. The enabling variable is stricter: blank text is
// treated as unset and leaves the default on, but any other text that is not a yes word, such as
// "maybe", turns multi off. The row with " YES" and "1" shows that disabling beats enabling.
TEST(ApoBridgeSwitches, DisablingVariablesWinAndMultiIsTheDefault) {
    struct Row {
        const char *disableBridge, *disableMulti, *enableMulti;
        bool enabled, multi;
    } rows[] = {
        {nullptr, nullptr, nullptr, true, true},
        {"", "", "", true, true},
        {"1", nullptr, nullptr, false, true},
        {" TRUE ", nullptr, nullptr, false, true},
        {"0", nullptr, nullptr, true, true},
        {nullptr, " YES", "1", true, false},
        {nullptr, "on", nullptr, true, false},
        {nullptr, "nope", nullptr, true, true},
        {nullptr, nullptr, "0", true, false},
        {nullptr, nullptr, "  ", true, true},
        {nullptr, nullptr, "On", true, true},
        {nullptr, nullptr, "maybe", true, false},
    };
    for (const Row& row : rows) {
        // One scope per row, so the destructor puts the variables back before the next row sets
        // its own.
        test::EnvScope env;
        // A null pointer removes the variable while "" sets it to empty text; the table tests both
        // states, so they must stay apart.
        const auto put = [&env](const char* name, const char* value) {
            if (value) env.set(name, value);
            else env.unset(name);
        };
        // All three variables are written for each row, also the unset ones, so a value in the
        // shell that runs the tests cannot change a result.
        put("KAVO_DISABLE_APO_BRIDGE", row.disableBridge);
        put("KAVO_DISABLE_APO_MULTI_BRIDGE", row.disableMulti);
        put("KAVO_ENABLE_APO_MULTI_BRIDGE", row.enableMulti);
        EXPECT_EQ(isBridgeEnabled(), row.enabled) << (row.disableBridge ? row.disableBridge : "(unset)");
        EXPECT_EQ(isMultiBridgeEnabled(), row.multi) << (row.disableMulti ? row.disableMulti : "(unset)") << " / "
                                                     << (row.enableMulti ? row.enableMulti : "(unset)");
    }
}

TEST(ApoBridgeSwitches, StateNames) {
    const char* names[] = {"DISCONNECTED", "CONNECTED", "NEGOTIATE_SENT", "NEGOTIATED", "ACTIVATE_SENT", "ESTABLISHED"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ApoBridgeService::handshakeStateName(i), names[i]);
    // Six is the first number past the table and -1 lies before it; both must give a name and not
    // read outside the list.
    EXPECT_EQ(ApoBridgeService::handshakeStateName(6), "UNKNOWN");
    EXPECT_EQ(ApoBridgeService::handshakeStateName(-1), "UNKNOWN");
}

}  // namespace
}  // namespace kavo::services
