#include "dsp/core/PolyphaseDesign.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

namespace kavo::dsp {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Passband edge and stopband start as shares of the lower rate's Nyquist frequency, and the
// stopband attenuation the taps are counted for (a little above the 120 dB promised).
constexpr double kPassband = 0.9;
constexpr double kAttenuationDb = 125.0;
constexpr uint32_t kLanes = 8;

// The modified Bessel function I0 by its power series, the sum over k of ((x/2)^k / k!)^2.
// Every term is positive, so the sum keeps double's precision; at the window's largest
// argument (beta, about 12.8) some forty terms reach it. A general Bessel routine costs
// about thirty times as much, which was most of a design's time.
double besselI0(double x)
{
    const double quarterSquare = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (double k = 1.0; term > sum * 1e-17; k += 1.0) {
        term *= quarterSquare / (k * k);
        sum += term;
    }
    return sum;
}

struct Ratio {
    uint32_t up = 0, down = 0;
};

Ratio reduced(int inRate, int outRate)
{
    if (inRate <= 0 || outRate <= 0)
        return {};
    const int g = std::gcd(inRate, outRate);
    return {static_cast<uint32_t>(outRate / g), static_cast<uint32_t>(inRate / g)};
}

std::shared_ptr<const PolyphaseDesign> design(Ratio ratio)
{
    const uint32_t up = ratio.up, down = ratio.down;
    if (up == 0 || up > PolyphaseDesign::kMaxPhases)
        return nullptr;

    // Kaiser's estimate of the length for the attenuation across the transition band, in
    // input frames: the taps each phase needs. Rates enter only as their ratio, so the input
    // rate is taken as `down` and the output rate as `up`.
    const double inRate = down;
    const double nyquist = 0.5 * std::min(up, down);
    const double transition = (1.0 - kPassband) * nyquist;
    const double cutoff = 0.5 * (1.0 + kPassband) * nyquist;
    const double length = (kAttenuationDb - 7.95) * inRate / (14.36 * transition);
    uint32_t taps = static_cast<uint32_t>(std::ceil(length));
    taps = (taps + kLanes - 1) / kLanes * kLanes;
    // One output step must stay within the history that is kept between blocks.
    if (down / up + 2 >= taps)
        return nullptr;

    const std::size_t total = static_cast<std::size_t>(up) * taps;
    // total is even (taps is a multiple of 8), so the centre falls on a tap.
    const std::size_t centreTap = total / 2;
    std::unique_ptr<float[]> coefficients(new (std::nothrow) float[total]);
    std::unique_ptr<double[]> prototype(new (std::nothrow) double[centreTap + 1]);
    if (!coefficients || !prototype)
        return nullptr;

    // The prototype at `up` times the input rate, centred on tap total / 2, so the delay is
    // exactly taps / 2 input frames. It is symmetric, so it is worked out once per distance
    // from the centre (the same values on both sides, bit for bit).
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const double centre = static_cast<double>(centreTap);
    const double band = 2.0 * cutoff / inRate;
    const double i0Beta = besselI0(beta);
    for (std::size_t d = 0; d <= centreTap; ++d) {
        const double t = static_cast<double>(d) / up;  // in input frames
        const double x = kPi * band * t;
        const double sinc = d == 0 ? 1.0 : std::sin(x) / x;
        const double r = static_cast<double>(d) / centre;
        const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
        prototype[d] = band * sinc * window;
    }
    // Each phase takes every up-th tap and is scaled to unit gain at DC.
    for (uint32_t p = 0; p < up; ++p) {
        float* row = coefficients.get() + static_cast<std::size_t>(p) * taps;
        double sum = 0.0;
        for (uint32_t j = 0; j < taps; ++j) {
            const std::size_t i = p + static_cast<std::size_t>(taps - 1 - j) * up;
            const double h = prototype[i < centreTap ? centreTap - i : i - centreTap];
            row[j] = static_cast<float>(h);
            sum += h;
        }
        for (uint32_t j = 0; j < taps; ++j)
            row[j] = static_cast<float>(row[j] / sum);
    }
    return std::shared_ptr<const PolyphaseDesign>(
        new (std::nothrow) PolyphaseDesign(up, down, taps, std::move(coefficients)));
}

// The designs made so far, by ratio. A handful of device rates meet in one process, so a
// short list searched under a lock is all it takes.
struct SharedDesigns {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::shared_ptr<const PolyphaseDesign>>> byRatio;
};

SharedDesigns& sharedDesigns()
{
    static SharedDesigns designs;
    return designs;
}

}  // namespace

std::shared_ptr<const PolyphaseDesign> PolyphaseDesign::make(int inRate, int outRate)
{
    return design(reduced(inRate, outRate));
}

std::shared_ptr<const PolyphaseDesign> PolyphaseDesign::shared(int inRate, int outRate)
{
    const Ratio ratio = reduced(inRate, outRate);
    if (ratio.up == 0 || ratio.up > kMaxPhases)
        return nullptr;
    const uint64_t key = (static_cast<uint64_t>(ratio.up) << 32) | ratio.down;
    SharedDesigns& designs = sharedDesigns();
    // Held while designing, so that converters set up at once on two threads wait for one
    // design rather than making two.
    const std::lock_guard<std::mutex> lock(designs.mutex);
    for (const auto& [at, made] : designs.byRatio)
        if (at == key)
            return made;
    std::shared_ptr<const PolyphaseDesign> made = design(ratio);
    if (made && designs.byRatio.size() < kSharedRatios) {
        try {
            designs.byRatio.emplace_back(key, made);
        } catch (const std::bad_alloc&) {
            // Not kept: the next converter of this ratio designs it again.
        }
    }
    return made;
}

}  // namespace kavo::dsp
