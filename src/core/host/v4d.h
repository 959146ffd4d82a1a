// Four doubles, for moving data only (the arithmetic stays in core/kernel_math.h): the
// host kernels load interleaved complex points four doubles at a time and shuffle them
// into one array per component.
#pragma once

#include <cstring>

// Passed by reference: by value a vector's calling convention would depend on the clone's
// target.
typedef double v4d __attribute__((vector_size(32)));

// Internal to each file: one built for AVX2 (core/host/columns.cpp) must never lend its
// copy to code for other CPUs, as a shared inline function's copy could.
static inline void load4(v4d& v, const double* p) { std::memcpy(&v, p, sizeof v); }

static inline void store4(double* p, const v4d& v) { std::memcpy(p, &v, sizeof v); }

// Two doubles: one complex point.
typedef double v2d __attribute__((vector_size(16)));

static inline void store2(double* p, const v2d& v) { std::memcpy(p, &v, sizeof v); }
