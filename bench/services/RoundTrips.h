#pragma once
// What the round-trip benchmarks share: running the event loop until something happened, and
// timing one trip per iteration (after an untimed warm-up) with its median, 99th percentile and
// worst trip as counters.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace kavo::bench {

inline bool runUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// `startTrip` begins trip number n; `arrived` says whether its answer is in.
inline void measureRoundTrips(benchmark::State& state, const std::function<void(int n)>& startTrip,
                              const std::function<bool()>& arrived) {
    int n = 0;
    const auto roundTrip = [&] {
        const auto start = std::chrono::steady_clock::now();
        startTrip(n++);
        runUntil(arrived, 5000);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < 50; ++i) roundTrip();  // warm-up, untimed

    std::vector<double> trips;
    trips.reserve(state.max_iterations);
    for (auto _ : state) {
        const double seconds = roundTrip();
        state.SetIterationTime(seconds);
        trips.push_back(seconds);
    }
    std::sort(trips.begin(), trips.end());
    const auto percentile = [&](double p) {
        const auto index = static_cast<std::size_t>(p * double(trips.size() - 1) + 0.5);
        return trips[std::min(index, trips.size() - 1)];
    };
    state.counters["median_us"] = percentile(0.5) * 1e6;
    state.counters["p99_us"] = percentile(0.99) * 1e6;
    state.counters["max_us"] = trips.back() * 1e6;
}

}  // namespace kavo::bench
