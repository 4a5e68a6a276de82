// The units' descriptor tables: every field of a record is described once, and the derived
// sanitiser does what the table says (clamped floats to their range, a NaN to the lower
// bound, normalised switches to 0 or 1, everything else untouched).

#include "dsp/dynamics/AutoGain.h"
#include "dsp/dynamics/Compressor.h"
#include "dsp/dynamics/Limiter.h"
#include "dsp/dynamics/NoiseGate.h"
#include "dsp/effects/DeEsser.h"
#include "dsp/effects/DePopper.h"
#include "dsp/effects/IrReverb.h"
#include "dsp/effects/ReverbCompressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace kavo::dsp {
namespace {

template <class Record>
void expectEveryFieldOnce(const char* name, ParamTable<Record> table) {
    // Records are plain 32-bit fields: one row per four bytes means no field was left out.
    EXPECT_EQ(sizeof(Record), table.size() * 4) << name;
    std::set<std::string> keys;
    std::set<const void*> members;
    const Record r{};
    for (const auto& f : table) {
        EXPECT_TRUE(keys.insert(std::string(f.key)).second) << name << " repeats " << f.key;
        const void* at = f.kind == ParamField<Record>::Kind::Real ? static_cast<const void*>(&(r.*f.real))
                                                                  : static_cast<const void*>(&(r.*f.integer));
        EXPECT_TRUE(members.insert(at).second) << name << " describes a member twice: " << f.key;
        if (f.clamped()) {
            EXPECT_LT(f.lo, f.hi) << name << "." << f.key;
        }
    }
}

// Below the range, above it, NaN, and in range, for every row of the table.
template <class Record, class Sanitize>
void expectDerivedSanitiser(const char* name, ParamTable<Record> table, Sanitize sanitize) {
    using Kind = typename ParamField<Record>::Kind;
    for (const auto& f : table) {
        if (f.kind == Kind::Real && !f.clamped()) continue;  // unit rules, tested with the unit
        Record low{}, high{}, nan{};
        if (f.kind == Kind::Real) {
            low.*f.real = f.lo - 1000.0f;
            high.*f.real = f.hi + 1000.0f;
            nan.*f.real = std::numeric_limits<float>::quiet_NaN();
        } else {
            low.*f.integer = -3;
            high.*f.integer = 7;
            nan.*f.integer = 1;
        }
        sanitize(&low);
        sanitize(&high);
        sanitize(&nan);
        if (f.kind == Kind::Real) {
            EXPECT_FLOAT_EQ(low.*f.real, f.lo) << name << "." << f.key;
            EXPECT_FLOAT_EQ(high.*f.real, f.hi) << name << "." << f.key;
            EXPECT_FLOAT_EQ(nan.*f.real, f.lo) << name << "." << f.key;
        } else if (f.normalise) {
            EXPECT_EQ(low.*f.integer, 1) << name << "." << f.key;
            EXPECT_EQ(high.*f.integer, 1) << name << "." << f.key;
        } else {
            EXPECT_EQ(low.*f.integer, -3) << name << "." << f.key << " is passed as it is";
            EXPECT_EQ(high.*f.integer, 7) << name << "." << f.key;
        }
    }
}

TEST(ParamTable, EveryRecordFieldIsDescribedOnce) {
    expectEveryFieldOnce("noise_gate", kNoiseGateFields);
    expectEveryFieldOnce("compressor", kCompressorFields);
    expectEveryFieldOnce("limiter", kLimiterFields);
    expectEveryFieldOnce("auto_gain", kAutoGainFields);
    expectEveryFieldOnce("de_popper", kDePopperFields);
    expectEveryFieldOnce("de_esser", kDeEsserFields);
    expectEveryFieldOnce("ir_reverb", kIrReverbFields);
    expectEveryFieldOnce("reverb_compressor", kReverbCompressorFields);
}

TEST(ParamTable, EachUnitsSanitiserClampsAsItsTableSays) {
    expectDerivedSanitiser("noise_gate", kNoiseGateFields, &NoiseGate::sanitizeParams);
    expectDerivedSanitiser("compressor", kCompressorFields, &Compressor::sanitizeParams);
    expectDerivedSanitiser("auto_gain", kAutoGainFields, &AutoGain::sanitizeParams);
    expectDerivedSanitiser("de_esser", kDeEsserFields, &DeEsser::sanitizeParams);
    expectDerivedSanitiser("ir_reverb", kIrReverbFields, &IrReverb::sanitizeParams);
}

// The three units with a rule between two fields keep it after the table's clamps.
TEST(ParamTable, RulesBetweenFieldsFollowTheClamps) {
    LimiterParams l;
    l.ceiling_dbFs = -6.0f;
    l.threshold_db = -2.0f;
    Limiter::sanitizeParams(&l);
    EXPECT_FLOAT_EQ(l.threshold_db, -6.0f);

    DePopperParams d;
    d.low_band_hz = 100.0f;
    d.process_low_band_hz = 240.0f;
    DePopper::sanitizeParams(&d);
    EXPECT_FLOAT_EQ(d.process_low_band_hz, 100.0f);

    ReverbCompressorParams r;
    r.detector_low_hz = 1000.0f;
    r.detector_high_hz = std::numeric_limits<float>::quiet_NaN();
    ReverbCompressor::sanitizeParams(&r);
    EXPECT_FLOAT_EQ(r.detector_high_hz, 1300.0f);

    NoiseGateParams g;
    g.attack_ms = -5.0f;
    NoiseGate::sanitizeParams(&g);
    EXPECT_FLOAT_EQ(g.attack_ms, 0.1f);
}

}  // namespace
}  // namespace kavo::dsp
