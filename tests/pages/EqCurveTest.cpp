// The device page draws the equaliser's curve with its own arithmetic: it must be the response
// of the filters the effect's equaliser designs for the same bands, clamps and orders included.
#include "BrowserTestSupport.h"

#include "dsp/effects/EqChain.h"

#include <gtest/gtest.h>

#include <QWebEngineView>

#include <cmath>
#include <complex>
#include <numbers>

namespace {

using kavo::dsp::EqBandParams;
using kavo::dsp::EqChain;
using kavo::test::evaluate;
using kavo::test::waitFor;

// |H(f)| in dB of one designed band state, from its stages as the chain runs them.
double stateResponseDb(const EqChain::BandState& s, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * f / fs);  // z^-1
    std::complex<double> h = 1.0;
    if (s.firstOrderActive)
        h *= s.firstOrderHighPass ? s.g * (1.0 - z1) / (1.0 - s.a * z1) : s.g / (1.0 - s.a * z1);
    for (int i = 0; i < s.sections; ++i) {
        const EqChain::Biquad& b = s.biquad[i];
        h *= (b.b0 + b.b1 * z1 + b.b2 * z1 * z1) / (1.0 + b.a1 * z1 + b.a2 * z1 * z1);
    }
    return 20 * std::log10(std::abs(h));
}

TEST(EqCurve, ThePagesCurveIsTheResponseOfTheEffectsEqualiser) {
    QWebEngineView view;
    QUrl url = QUrl::fromLocalFile(qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/plugins/devices/talumam1/ui/index.html");
    url.setFragment("kavoWsPort=1&kavoToken=none");  // no agent needed: only the arithmetic is used
    view.load(url);
    ASSERT_TRUE(waitFor([&] { return evaluate(view, "typeof window.KavoEqResponse").toString() == "function"; }));

    const char* names[] = {"peaking", "low_shelf", "high_shelf", "hpf", "lpf"};
    const struct {
        uint8_t type;
        float freq, gainDb, q, s;
        int order;
        float fs;
    } bands[] = {
        {0, 1000, 6, 1.0f, 1, 2, 48000},     {0, 1000, 12, 2.0f, 1, 4, 48000},   // order 4: two half-gain sections
        {0, 250, -8, 0.5f, 1, 1, 44100},     {1, 200, -4, 0.707f, 0.7f, 2, 48000},
        {1, 150, 5, 0.707f, 1, 2, 48000},    {2, 8000, 3, 0.707f, 1, 2, 48000},
        {2, 6000, -6, 0.707f, 1.5f, 3, 48000},
        {3, 100, 0, 0.9f, 1, 1, 48000},      {3, 100, 0, 0.9f, 1, 2, 48000},
        {3, 100, 0, 0.9f, 1, 3, 48000},      {3, 100, 0, 0.9f, 1, 4, 48000},
        {4, 5000, 0, 0.707f, 1, 3, 48000},   {4, 12000, 0, 0.0f, 1, 2, 48000},   // q 0 → 0.707
        {3, 5, 0, 0.707f, 1, 2, 48000},      {4, 30000, 0, 0.707f, 1, 2, 48000}, // designed at 10 Hz / 22800 Hz
        {3, 80, 0, 0.707f, 1, 0, 48000},     {4, 8000, 0, 0.707f, 1, 7, 48000},  // order 0 → 1, order 7 → 4
    };
    for (const auto& b : bands) {
        EqChain::BandState state;
        state.params = EqBandParams{1, b.type, b.freq, b.gainDb, b.q, b.s, b.order};
        EqChain::designBand(state, b.fs);
        const QString band = QStringLiteral("{enable: 1, type: '%1', freq: %2, gainDb: %3, q: %4, s: %5, order: %6}")
                                 .arg(names[b.type]).arg(b.freq).arg(b.gainDb).arg(b.q).arg(b.s).arg(b.order);
        for (double f : {30.0, 100.0, 440.0, 1000.0, 3000.0, 9000.0, 18000.0}) {
            const double page =
                evaluate(view, QStringLiteral("KavoEqResponse([%1], %2, %3)").arg(band).arg(f).arg(b.fs)).toDouble();
            EXPECT_NEAR(page, stateResponseDb(state, f, b.fs), 0.01) << band.toStdString() << " at " << f << " Hz";
        }
    }
    EXPECT_NEAR(evaluate(view, "KavoEqResponse([{enable: 1, type: 'peaking', freq: 1000, gainDb: 6, q: 1}], 1000, 48000)")
                    .toDouble(), 6.0, 1e-6);  // a peak has its gain at its centre
    // A type the effect does not know disables the band: the page has no curve for it.
    EXPECT_TRUE(evaluate(view, "String(KavoEqResponse([{enable: 1, type: 7, freq: 1000}], 1000, 48000))").toString() == "null");
}

}  // namespace
