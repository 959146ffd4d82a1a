// Host build: the squaring step's own transform, a four-step decomposition of the n/2
// complex points into R rows of M points, done in three passes over the digits with
// FFTW's small batched plans while the data are in cache. It gives the same digits as the
// stand-in's whole-length FFTW transform with the square, rcb/rcbl kernels, which stay the
// reference (QM_HOST_TRANSFORM=fftw).
#pragma once

#include "core/accel.h"

// -1: decided by QM_HOST_TRANSFORM on first use ("fftw": 0, "four-step": 2, else 1);
// 0: every step on the reference transform; 1: the four-step transform at the lengths
// where it is the faster; 2: at every length it can take (tests and measurements).
extern int g_host_transform;

// Whether the squaring step of length n (digits) runs on the four-step transform.
bool fused_length(long long n);

// How many lengths' plans, tables and work areas the process holds: at most four, the
// least recently used going first.
int fused_states_kept();

// Steps 3 to 7 of lucas_square on g_x for length n, fused_length(n): both transforms, the
// pointwise squaring, the carries of every carry block (L = 2^carry_block_log2(n)) as
// rcb<T, E, R> (wide = 0) or rcbl<T, E, R> (wide = 1) leave them and the splice: g_x
// re-weighted in its natural order, g_data, g_carry or g_carryl, g_err raised above maxerr,
// with R = 1 the digits in g_xint. With `later` the carries and the splice wait, to be done
// in one sweep with the next step's first transforms or, when any other call touches the
// device first, by that call (qm_set_deferred): the state above then holds whenever the
// program can see it. Passes the fault seam of the transform (qm_fault_transform_index)
// for iteration j at the same digit as the reference. CUFFT_SETUP_FAILED when the small
// plans or tables cannot be made, CUFFT_EXEC_FAILED when a launch is refused (a device
// fault; for a step's waiting carries, the fault is the next call's), else CUFFT_SUCCESS.
cufftResult fused_square(int j, int n, int E, int R, int wide, int J, int v, float maxerr,
                         bool later);
