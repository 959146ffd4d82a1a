// Four doubles, for moving data only (the arithmetic stays in core/kernel_math.h): the
// host kernels load interleaved complex points four doubles at a time and shuffle them
// into one array per component.
#pragma once

#include <cstring>

// Passed by reference: by value a vector's calling convention would depend on the clone's
// target.
typedef double v4d __attribute__((vector_size(32)));

inline void load4(v4d& v, const double* p) { std::memcpy(&v, p, sizeof v); }

inline void store4(double* p, const v4d& v) { std::memcpy(p, &v, sizeof v); }
