#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The runs on an emulated baseline processor only test the baseline clones if the emulator
// hides AVX2 and FMA from the clone resolver; a plain run has nothing to check here.
TEST(CpuDispatch, BaselineRunsSeeNoAvx2)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (std::getenv("KAVO_EXPECT_BASELINE_CPU")) {
        __builtin_cpu_init();
        EXPECT_FALSE(__builtin_cpu_supports("avx2"));
        EXPECT_FALSE(__builtin_cpu_supports("fma"));
    }
#endif
}

} // namespace
