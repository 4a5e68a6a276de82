/*
 * Works out, table by table, what an update plan contains for a given manifest and set of recorded
 * local versions. The tests follow the order in which a plan is decided: how two versions rank,
 * which keys a component is looked up under, whether the bundle version already settles the
 * matter, and which list an outdated component lands in. Small builders assemble the manifests in
 * memory, so nothing here touches disk or network. Most tests feed rows through one call, so a new
 * rule can usually be covered by a new row.
 */
#include "updater/UpdatePlan.h"

#include <gmock/gmock.h>

using namespace kavo::updater;

namespace {

// Reduces a comparison result to -1, 0 or 1, so the table checks which way compareVersions decides
// and not the magnitude it happens to return.
int sign(int v) { return (v > 0) - (v < 0); }

ComponentSpec component(const QString& id, const QString& version, const QString& strategy = "replace") {
    ComponentSpec c;
    c.id = id;
    c.version = version;
    c.installStrategy = strategy;
    return c;
}

Manifest manifest(const QString& bundle, const QList<ComponentSpec>& components) {
    Manifest m;
    m.schemaVersion = 1;
    m.bundleVersion = bundle;
    for (const ComponentSpec& c : components) m.components.insert(c.id, c);
    return m;
}

QStringList ids(const QList<ComponentSpec>& list) {
    QStringList out;
    for (const ComponentSpec& c : list) out.append(c.id);
    return out;
}

}  // namespace

TEST(CompareVersions, Table) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Parts compare as numbers (1.10 is above 1.9), a missing part ranks below an explicit zero
    // (1.2 is below 1.2.0), and a "-beta" suffix or a trailing dot changes nothing. A leading v is
    // not skipped at this level: "V2" comes out below "v1", so versions have to be normalised
    // before they get here.
    const Case cases[] = {
        {"1.2.0", "1.2.0", 0}, {"1.2", "1.2.0", -1}, {"1.10", "1.9", 1},   {"1.2.3-beta", "1.2.3", 0},
        {"1.2.", "1.2", 0},    {"2", "10", -1},      {"beta", "gamma", -1}, {"V2", "v1", -1},
        {"", "1.0", -1},       {"", "", 0},          {"1.2", "V1.3", -1},   {"1.3.0", "1.3", 1},
        {"abc", "abc", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(compareVersions(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        // The swapped call must give the opposite sign, which catches an ordering that is right in
        // one direction only.
        EXPECT_EQ(sign(compareVersions(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(ComponentKeyAliases, Table) {
    // The first entry is the trimmed id with its case kept; the second is the partner name in one
    // fixed spelling, so "kavostudio.exe" leads to "KavoStudio" and not to "kavostudio". An id
    // outside the known pairs has no partner, and a blank one has no keys.
    EXPECT_EQ(componentKeyAliases(" KavoStudio.exe "), QStringList({"KavoStudio.exe", "KavoStudio"}));
    EXPECT_EQ(componentKeyAliases("kavostudio.exe"), QStringList({"kavostudio.exe", "KavoStudio"}));
    EXPECT_EQ(componentKeyAliases("KAVOSTUDIO"), QStringList({"KAVOSTUDIO", "KavoStudio.exe"}));
    EXPECT_EQ(componentKeyAliases("Updater.exe"), QStringList({"Updater.exe", "updater"}));
    EXPECT_EQ(componentKeyAliases("updater"), QStringList({"updater", "updater.exe"}));
    EXPECT_EQ(componentKeyAliases("driver"), QStringList({"driver"}));
    EXPECT_TRUE(componentKeyAliases("  ").isEmpty());
}

TEST(BuildUpdatePlan, BundleShortcut) {
    const Manifest m = manifest("1.4.0", {component("app", "9.0")});
    struct Case {
        const char* local;
        int planned;
    };
    // "app" is outdated in each row (1.0 against 9.0), so an empty plan can only come from the
    // bundle version. Local 1.4.0 and 1.5 are not below the manifest's 1.4.0 and end the matter;
    // 1.4 and the empty version rank below it, so the component is looked at.
    for (const Case& c : {Case{"1.4.0", 0}, Case{"1.5", 0}, Case{"1.4", 1}, Case{"", 1}}) {
        VersionState local;
        local.bundleVersion = c.local;
        local.components.insert("app", {"1.0", true});
        EXPECT_EQ(buildUpdatePlan(m, local).replace.size(), c.planned) << c.local;
    }
    // A manifest bundle written with a leading "v" is compared as the state stores versions.
    VersionState local;
    local.bundleVersion = "1.4.0";
    EXPECT_TRUE(buildUpdatePlan(manifest("v1.4.0", {component("app", "9.0")}), local).replace.isEmpty());
}

TEST(BuildUpdatePlan, WhichComponentsAreOutdated) {
    // The bundle version stays empty, which ranks below the manifest's 2.0, so the bundle shortcut
    // never hides the component comparison.
    VersionState local;
    local.components.insert("KavoStudio", {"1.5.0", true});
    local.components.insert("kavostudio", {"0.1", true});
    // A record that is not installed does not count, however high its version: 9.9 here still
    // leads to 1.0 being planned.
    local.components.insert("off", {"9.9", false});
    local.components.insert("empty", {"", true});
    local.components.insert("old", {"1.2", true});
    local.components.insert("newer", {"1.3.0", true});
    local.components.insert("prefixed", {"1.3", true});

    struct Case {
        ComponentSpec spec;
        bool planned;
    };
    const Case cases[] = {
        {component("KavoStudio.exe", "1.5.0"), false},  // found through its partner key
        {component("kavostudio.exe", "1.5.0"), false},  // second key is "KavoStudio", not the lower-case record
        {component("off", "1.0"), true},
        {component("empty", "1.0"), true},
        {component("absent", "1.0"), true},
        {component("old", "V1.3"), true},
        {component("newer", "1.3"), false},
        {component("prefixed", "v1.3"), false},  // installed as 1.3: not planned again
        {component("prefixed", "v1.4"), true},
    };
    for (const Case& c : cases) {
        const UpdatePlan plan = buildUpdatePlan(manifest("2.0", {c.spec}), local);
        EXPECT_EQ(plan.replace.size(), c.planned ? 1 : 0) << c.spec.id.toStdString() << " " << c.spec.version.toStdString();
        if (c.planned) {
            EXPECT_EQ(plan.replace.first().version, c.spec.version);  // copied as written
        }
    }
}

TEST(BuildUpdatePlan, ListsByStrategyInIdOrder) {
    // The ids go in unsorted to show that the lists come out sorted, and the empty local state
    // makes each component outdated. Strategies match with exact case: "Replace" is not "replace"
    // and falls into `manual`, the catch-all that also takes an empty strategy.
    const Manifest m = manifest("2.0", {component("z", "1", "replace"), component("a", "1", "replace"),
                                        component("m", "1", "replace"), component("s", "1", "script"),
                                        component("i", "1", "installer"), component("man", "1", "manual"),
                                        component("none", "1", ""), component("cap", "1", "Replace")});
    const UpdatePlan plan = buildUpdatePlan(m, VersionState{});
    EXPECT_EQ(ids(plan.replace), QStringList({"a", "m", "z"}));
    EXPECT_EQ(ids(plan.script), QStringList({"s"}));
    EXPECT_EQ(ids(plan.installer), QStringList({"i"}));
    EXPECT_EQ(ids(plan.manual), QStringList({"cap", "man", "none"}));

    EXPECT_TRUE(ids(buildUpdatePlan(manifest("2.0", {}), VersionState{}).manual).isEmpty());
}
