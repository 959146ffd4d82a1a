/*
 * Turns runtime and FFT status codes into messages on standard error that name the caller's file
 * and line. Success passes silently through the checking functions; on failure the two SafeCall
 * functions report and exit, while the others leave the decision to the caller. Launch failures
 * surface later, through launch_status, which read_back applies to the result of its copy.
 */
#include "base/checks.h"

#include <cstdio>
#include <cstdlib>

void report_runtime_error(cudaError_t err, const char* file, int line) {
  std::fprintf(stderr, "%s(%i) : cudaSafeCall() Runtime API error %d: %s.\n", file, line,
               static_cast<int>(err), cudaGetErrorString(err));
}

void __cudaSafeCall(cudaError_t err, const char* file, int line) {
  if (err == cudaSuccess) return;
  report_runtime_error(err, file, line);
  std::fflush(stdout);
  std::exit(-1);
}

void report_cufft_error(cufftResult err, const char* file, int line, bool line_end) {
  static constexpr const char* names[] = {
      "",
      "CUFFT_INVALID_PLAN",
      "CUFFT_ALLOC_FAILED",
      "CUFFT_INVALID_TYPE",
      "CUFFT_INVALID_VALUE",
      "CUFFT_INTERNAL_ERROR",
      "CUFFT_EXEC_FAILED",
      "CUFFT_SETUP_FAILED",
      "CUFFT_INVALID_SIZE",
      "CUFFT_UNALIGNED_DATA",
  };
  const int code = static_cast<int>(err);
  std::fprintf(stderr, "%s(%i) : cufftSafeCall() CUFFT error %d: ", file, line, code);
  // Codes 1 to 9 index the table directly, so code 5 prints CUFFT_INTERNAL_ERROR. The bound keeps
  // other codes from reading past its end.
  if (code >= 1 && code <= 9) {
    std::fputs(names[code], stderr);
    if (line_end) std::fputs("\n", stderr);
  } else {
    std::fputs("CUFFT Unknown error code\n", stderr);
  }
}

void __cufftSafeCall(cufftResult err, const char* file, int line) {
  if (err == CUFFT_SUCCESS) return;
  report_cufft_error(err, file, line);
  std::fflush(stdout);
  std::exit(-1);
}

cudaError_t report_sync_error(cudaError_t err, const char* file, int line) {
  if (err != cudaSuccess)
    std::fprintf(stderr, "%s(%i) : cudaDeviceSynchronize() Runtime API error %d: %s.\n", file,
                 line, static_cast<int>(err), cudaGetErrorString(err));
  return err;
}

cudaError_t launch_status(cudaError_t sync) {
  // cudaGetLastError also clears the pending error, so it is asked only when the synchronisation
  // itself succeeded.
  return sync != cudaSuccess ? sync : cudaGetLastError();
}

cudaError_t read_back(void* dst, const void* src, size_t bytes, const char* file, int line) {
  // The copy runs first, as the argument, so errors pending from earlier launches are included.
  const cudaError_t err = launch_status(cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost));
  if (err != cudaSuccess) report_runtime_error(err, file, line);
  return err;
}
