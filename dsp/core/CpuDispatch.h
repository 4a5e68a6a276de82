#pragma once
// The hot loops are built twice on x86-64: for the baseline and for AVX2 with FMA
// (x86-64-v3); the loader picks the one the processor runs, so the library stays portable.
// A virtual function cannot have clones: a unit's `process` override calls its non-virtual
// `processBlock`, which carries them.

//
// Sanitizer builds take the portable loop only: the clones' resolvers run before main, ahead
// of the sanitizer runtime's set-up, and ThreadSanitizer crashes in them.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KAVO_DSP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KAVO_DSP_SANITIZED 1
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(KAVO_DSP_SANITIZED)
#define KAVO_DSP_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KAVO_DSP_HOT
#endif

// Keeps `x` a value of its own that a build fusing multiply-adds does not fold into the sum
// around it (the hot loops choose which product is fused). GCC and clang name it apart.
#if defined(__clang__)
#if __has_builtin(__arithmetic_fence)
#define KAVO_ASSOC_BARRIER(x) __arithmetic_fence(x)
#else
#define KAVO_ASSOC_BARRIER(x) (x)
#endif
#else
#define KAVO_ASSOC_BARRIER(x) __builtin_assoc_barrier(x)
#endif
