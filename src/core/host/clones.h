// QM_CLONES: a host function built three times, chosen by CPU feature at load time.
#pragma once

// For CPUs with AVX2 and FMA (x86-64-v3), for CPUs with FMA (and so AVX), and for the
// baseline. On the baseline every fma is a library call, and the pointwise squaring took
// about three times as long (256K, one thread); AVX2 adds the 256-bit integer operations
// of the carry loops. The clone is chosen by CPU feature, not by CPU model. All give the
// same correctly rounded results. Sanitizer builds take the baseline: their instrumented
// clone resolvers would run before the sanitizer runtime is ready.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define QM_CLONES __attribute__((target_clones("arch=x86-64-v3", "fma", "default")))
#else
#define QM_CLONES
#endif
