// Host build: FFTW plans for the host's own transform, made with the stand-in's planner
// settings and kept in its wisdom file.
#pragma once

#include <fftw3.h>

// An in-place plan of `howmany` complex transforms of n points (element k of transform t
// at k * stride + t * dist) with FFTW's sign, on one thread; executed with
// fftw_execute_dft on 64-byte aligned arrays of the same shape. Planned with the
// stand-in's flags (QM_FFTW_PLANNER) and its bound on the search; wisdom is loaded first
// and saved after a new search. Null when FFTW cannot plan it.
fftw_plan qm_plan_many(int n, int howmany, int stride, int dist, int sign);
// The same from one array into another, element k of transform t read at
// k * istride + t * idist and written at k * ostride + t * odist; the input is kept.
// Both arrays 64-byte aligned when executed.
fftw_plan qm_plan_many_apart(int n, int howmany, int istride, int idist, int ostride, int odist,
                             int sign);
