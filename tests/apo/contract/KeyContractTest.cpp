// The Taluma M1 plug-in's live keys held against the keys the stream effect accepts: every
// key the plug-in forwards to the effect is applied there, and every key a profile can hold
// (the built-in profile, the shipped defaults) is either forwarded or stored only, with the
// reason written beside it in the contract.

#include "ChainHarness.h"

#include "plugins/audio/core/ProfileDefaults.h"
#include "plugins/audio/core/RealtimeContract.h"

#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kavo::apo {
namespace {

using nlohmann::json;

// Switch-like keys take 1, every other key a number.
json valueFor(const std::string& key) {
    static const std::set<std::string> switches = {"enable",           "relative_threshold_enable",
                                                   "link_channels",    "true_peak_enable",
                                                   "adaptive_release", "clip_guard_enable"};
    return switches.count(key) ? json(1) : json(0.5);
}

class KeyContract : public ::testing::Test {
protected:
    void SetUp() override {
        h.writeParams(test::chainParams(true, true));
        ASSERT_TRUE(h.start(48000, 2));
    }

    bool apply(const std::vector<std::string>& tokens, const json& value, std::string& error) {
        json applied;
        return h.effect()->ApplyRealtimeParam(tokens, value, applied, error);
    }

    test::ChainHarness h;
};

TEST_F(KeyContract, EveryKeyThePlugInForwardsIsAppliedByTheEffect) {
    int keys = 0;
    for (const talumam1::RealtimeModule& m : talumam1::realtimeModules()) {
        for (const QString& k : m.keys) {
            const std::string module = m.name.toStdString(), key = k.toStdString();
            ASSERT_TRUE(talumam1::isSupportedApoPath(QStringLiteral("/profiles/P/%1/%2").arg(m.name, k)));
            std::string error;
            EXPECT_TRUE(apply({module, key}, valueFor(key), error)) << module << "/" << key << ": " << error;
            ++keys;
        }
    }
    EXPECT_GT(keys, 100);
    for (const QString& field : talumam1::eqBandFields()) {
        const std::string f = field.toStdString();
        const json value = f == "type" ? json("peaking") : f == "enable" ? json(1) : json(2);
        std::string error;
        EXPECT_TRUE(apply({"EqChain", "bands", "0", f}, value, error)) << "EqChain band " << f << ": " << error;
    }
    std::string error;
    EXPECT_TRUE(apply({"EqChain", "enable"}, 1, error)) << error;
}

TEST_F(KeyContract, StoredOnlyKeysAreNotForwardedAndSayWhy) {
    ASSERT_FALSE(talumam1::storedOnlyKeys().isEmpty());
    for (const talumam1::StoredOnlyKey& s : talumam1::storedOnlyKeys()) {
        EXPECT_FALSE(talumam1::isSupportedApoPath(QStringLiteral("/profiles/P/%1/%2").arg(s.module, s.key)))
            << s.module.toStdString() << "/" << s.key.toStdString();
        EXPECT_FALSE(s.reason.trimmed().isEmpty()) << s.key.toStdString();
    }
    // The three limiter keys the plug-in used to forward are the ones the effect refuses.
    for (const char* key : {"oversample", "channel_link", "dc_block_enable"}) {
        std::string error;
        EXPECT_FALSE(apply({"limiter", key}, 1, error)) << key;
        EXPECT_EQ(error, "unsupported limiter field");
    }
}

// The keys a profile can hold: the built-in profile and every profile of the shipped defaults.
TEST(KeyContractProfiles, EveryProfileKeyIsForwardedOrStoredOnly) {
    std::vector<QJsonObject> profiles = {talumam1::buildDefaultProfile()};
    const QJsonObject shipped =
        talumam1::readJsonObjectFile(QStringLiteral(KAVO_TALUMAM1_SHIPPED "/default-config.json"));
    const QJsonObject shippedProfiles = shipped.value("profiles").toObject();
    for (auto it = shippedProfiles.begin(); it != shippedProfiles.end(); ++it) profiles.push_back(it->toObject());
    ASSERT_GT(profiles.size(), 1u);

    const auto storedOnly = [](const QString& module, const QString& key) {
        for (const talumam1::StoredOnlyKey& s : talumam1::storedOnlyKeys())
            if (s.module.compare(module, Qt::CaseInsensitive) == 0 && s.key.compare(key, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    int checked = 0;
    for (const QJsonObject& profile : profiles) {
        for (auto m = profile.begin(); m != profile.end(); ++m) {
            // Only the DSP sections travel to the effect; the EQ has its own band forms.
            if (!m->isObject() || m.key() == "EqChain" || m.key() == "Mic" || m.key() == "Rgb") continue;
            const QJsonObject section = m->toObject();
            for (auto k = section.begin(); k != section.end(); ++k) {
                if (talumam1::uiOnlyKeys({m.key(), k.key()})) continue;  // the page's own words
                const QString path = QStringLiteral("/profiles/P/%1/%2").arg(m.key(), k.key());
                EXPECT_TRUE(talumam1::isSupportedApoPath(path) || storedOnly(m.key(), k.key()))
                    << path.toStdString() << " is neither forwarded nor listed as stored only";
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace kavo::apo
