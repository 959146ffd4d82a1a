// Checks through which every examined runtime and FFT call is reported.
#pragma once

#include "core/accel.h"

// Prints "<file>(<line>) : cudaSafeCall() Runtime API error <code>: <text>." on standard
// error and ends the process with status -1 when err is non-zero.
void __cudaSafeCall(cudaError_t err, const char* file, int line);
// Prints "<file>(<line>) : cufftSafeCall() CUFFT error <code>: <name>" on standard error
// and ends the process with status -1 when err is non-zero.
void __cufftSafeCall(cufftResult err, const char* file, int line);
// Reports a failed transform as __cufftSafeCall does, without ending the process; with
// line_end the report always ends its line.
void report_cufft_error(cufftResult err, const char* file, int line, bool line_end = false);
// Reports a failed synchronisation without ending the process; returns err.
cudaError_t report_sync_error(cudaError_t err, const char* file, int line);
// Reports a failed runtime call exactly as __cudaSafeCall does, without ending the process.
void report_runtime_error(cudaError_t err, const char* file, int line);

#define cudaSafeCall(call) __cudaSafeCall((call), __FILE__, __LINE__)
#define cufftSafeCall(call) __cufftSafeCall((call), __FILE__, __LINE__)

// The device's status at a synchronisation point: the synchronisation's own result, else
// that of every launch since the last check (cudaGetLastError).
cudaError_t launch_status(cudaError_t sync);

// A device-to-host copy at a point where the host reads back: the copy's status, else
// that of every launch since the last check (cudaGetLastError), so that a launch the device
// refused or that faulted is seen here. Reports a failure as report_runtime_error does,
// naming the caller's line, and returns it.
cudaError_t read_back(void* dst, const void* src, size_t bytes, const char* file, int line);
#define readBack(dst, src, bytes) read_back((dst), (src), (bytes), __FILE__, __LINE__)
