// Checks through which every examined runtime and FFT call is reported.
#pragma once

#include "core/accel.h"

// Prints "<file>(<line>) : cudaSafeCall() Runtime API error <code>: <text>." on standard
// error and ends the process with status -1 when err is non-zero.
void __cudaSafeCall(cudaError_t err, const char* file, int line);
// Prints "<file>(<line>) : cufftSafeCall() CUFFT error <code>: <name>" on standard error
// and ends the process with status -1 when err is non-zero.
void __cufftSafeCall(cufftResult err, const char* file, int line);
// Reports a failed synchronisation without ending the process; returns err.
cudaError_t report_sync_error(cudaError_t err, const char* file, int line);
// Reports a failed runtime call exactly as __cudaSafeCall does, without ending the process.
void report_runtime_error(cudaError_t err, const char* file, int line);

#define cudaSafeCall(call) __cudaSafeCall((call), __FILE__, __LINE__)
#define cufftSafeCall(call) __cufftSafeCall((call), __FILE__, __LINE__)
