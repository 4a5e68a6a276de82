// apo_params.json as any writer could leave it: loaded into one running stream effect (the
// bounded read, the loader's fallbacks, the sanitisers, the units' build), then three blocks
// of voice, which must stay finite.
#include "ChainHarness.h"
#include "apo/rtlog/ApoLog.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

kavo::test::ChainHarness* harness = nullptr;
std::vector<float> voice, out;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    apoLogSetEnabled(false);
    harness = new kavo::test::ChainHarness;  // lives for the run
    harness->writeParams(kavo::test::chainParams(true, true));
    if (!harness->start(48000, 2)) std::abort();
    voice = kavo::test::voiceLike(48000, 480 * 3, 2);
    out.resize(voice.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream file(harness->paramsPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    harness->effect()->LoadParams();
    for (std::size_t at = 0; at < voice.size(); at += 960) harness->process(&voice[at], &out[at]);
    for (float x : out)
        if (!std::isfinite(x)) std::abort();
    return 0;
}
