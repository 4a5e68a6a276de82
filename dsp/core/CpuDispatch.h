#pragma once
// The hot loops are built twice on x86-64: for the baseline and for AVX2 with FMA
// (x86-64-v3); the loader picks the one the processor runs, so the library stays portable.
// A virtual function cannot have clones: a unit's `process` override calls its non-virtual
// `processBlock`, which carries them.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KAVO_DSP_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KAVO_DSP_HOT
#endif
