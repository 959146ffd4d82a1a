// Host stand-in for the accelerator runtime and its FFT library: the types, constants
// and calls the program uses, with the behaviour its callers rely on.
//
// - "Device" memory is host memory, 64-byte aligned; every copy is blocking.
// - Launched work finishes before the launch returns, so issue order is trivially kept.
// - A launch whose shape a device refuses (no block, no thread, more than 1024 threads or
//   48 KiB of shared memory per block, more than 2^31 - 1 blocks) does not run; its error is
//   what the next cudaGetLastError returns, and clears. A fault during a launch (an injected
//   one, or a host pointer given as device memory in strict mode) is sticky: every later
//   call fails until cudaDeviceReset.
// - Events hold wall-clock time; elapsed time is in milliseconds.
// - Allocations together hold at most the memory the device reports (the machine's).
// - cudaDeviceReset frees every allocation, plan and event made since the last reset; a
//   later use of a plan or an event fails, and so does one of the memory in strict mode.
// - cufftExecZ2Z is an in-place-capable, unnormalised complex transform of double
//   precision. Direction 1 (CUFFT_INVERSE) computes X_k = sum_j x_j e^{+2 pi i jk/N}
//   (FFTW's sign +1); direction -1 the conjugate kernel.
//
// Strict mode, QM_STRICT_DEVICE=1 (the test suite runs in it): device memory lies in pages
// the host can touch only inside runtime calls and launches, so host code that reads or
// writes device memory directly crashes; fresh allocations hold NaN (all bits set); a
// launch or copy given host memory as device memory fails.
//
// Fault injection for tests, off unless QM_FAULT is set, e.g. QM_FAULT="copy=3,sync=2":
//   copy=N   the N-th device-to-host cudaMemcpy fails, leaving garbage in its destination
//   sync=N[:COUNT]  the N-th cudaDeviceSynchronize / cudaEventSynchronize fails; with
//            COUNT, so does the N-th after each of the next COUNT - 1 device resets
//   launch=N[:COUNT[:AGAIN]]  the N-th kernel launch does not run and fails; COUNT as for
//            sync; with AGAIN, the AGAIN-th after each reset fails instead (sync too)
//   mem=N[:COUNT]   the N-th copy_kernel launch leaves COUNT (default 1) elements of its
//            destination wrong, as a bad memory cell would; see qm_fault_memory
//   noimage  cudaFuncGetAttributes finds no kernel image for the device
// A fault is sticky, as on a real device: every later call fails until cudaDeviceReset.
//   err=ITER:VALUE[:COUNT]  the next COUNT (default 1) error read-backs of iteration
//            ITER return VALUE instead ("nan" allowed); see qm_fault_error
//   nan=ITER   a NaN in the transform of iteration ITER, once; see qm_fault_transform
//   term=ITER  SIGTERM raised during the squaring of iteration ITER, once, as a quit request
//            that comes at an exact iteration; see qm_fault_transform
//   slowplan=N:MS  the N-th cufftPlan1d takes MS milliseconds longer, as measuring a long
//            transform does (a signal does not cut the wait short)
//   flip=ITER[:COUNT]  one bit of a digit flipped after iteration ITER, silently, the next
//            COUNT (default 1) times the test passes ITER; see
//            qm_fault_digits
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorInvalidDevice = 101,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchFailure = 719,
};
using cudaError_t = cudaError;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

constexpr unsigned cudaDeviceScheduleBlockingSync = 4;
constexpr unsigned cudaEventDefault = 0;
constexpr unsigned cudaEventBlockingSync = 1;

// The properties the program reads, with the runtime's field names.
struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  int multiProcessorCount;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int l2CacheSize;
  int maxThreadsPerMultiProcessor;
};

enum cudaDeviceAttr {
  cudaDevAttrClockRate = 13,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMemoryClockRate = 36,
};

struct qm_host_event;
using cudaEvent_t = qm_host_event*;
using cudaStream_t = void*;

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaRuntimeGetVersion(int* version);
cudaError_t cudaDriverGetVersion(int* version);
const char* cudaGetErrorString(cudaError_t err);

cudaError_t cudaMalloc(void** ptr, size_t bytes);
template <typename T>
cudaError_t cudaMalloc(T** ptr, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemset(void* ptr, int value, size_t bytes);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
// The error of the last failed call, cleared unless a fault is sticky; Peek leaves it.
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

// Device constants are ordinary globals on the host.
cudaError_t qm_copy_to_symbol(void* symbol, size_t size, const void* src, size_t bytes,
                              size_t offset, cudaMemcpyKind kind);
template <typename T>
cudaError_t cudaMemcpyToSymbol(T& symbol, const void* src, size_t bytes, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return qm_copy_to_symbol(&symbol, sizeof symbol, src, bytes, offset, kind);
}

// What the device can run of a kernel: every host kernel runs 1024 threads per block.
struct cudaFuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
};
cudaError_t qm_func_attributes(cudaFuncAttributes* attr, const void* func);
template <typename F>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, F* func) {
  return qm_func_attributes(attr, reinterpret_cast<const void*>(func));
}

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t stop);
cudaError_t cudaEventDestroy(cudaEvent_t event);

// ---- FFT --------------------------------------------------------------------
using cufftHandle = int;
enum cufftResult_t {
  CUFFT_SUCCESS = 0,
  CUFFT_INVALID_PLAN = 1,
  CUFFT_ALLOC_FAILED = 2,
  CUFFT_INVALID_TYPE = 3,
  CUFFT_INVALID_VALUE = 4,
  CUFFT_INTERNAL_ERROR = 5,
  CUFFT_EXEC_FAILED = 6,
  CUFFT_SETUP_FAILED = 7,
  CUFFT_INVALID_SIZE = 8,
  CUFFT_UNALIGNED_DATA = 9,
};
using cufftResult = cufftResult_t;
enum cufftType { CUFFT_Z2Z = 0x69 };
constexpr int CUFFT_FORWARD = -1;
constexpr int CUFFT_INVERSE = 1;
struct cufftDoubleComplex {
  double x, y;
};

// Plans once per length; FFTW's measurements are kept in the user's cache directory
// ($XDG_CACHE_HOME, else ~/.cache) so a length is measured once per machine.
// QM_FFTW_PLANNER=estimate skips measuring (tests over many lengths).
cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch);
cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* in, cufftDoubleComplex* out,
                         int direction);
cufftResult cufftDestroy(cufftHandle plan);

// Host-build only: the next cufftPlan1d returns its plan at once and makes the FFTW plan
// when the plan is first executed (a failure then is CUFFT_SETUP_FAILED), so that a
// start-up whose squaring step never executes it spends no time in the planner.
void qm_defer_next_plan();

// Host-build only: work the host's squaring step leaves for later (the last pass of a step
// whose results are not read at once, done with the next step's first pass). Every call
// that touches device memory, launches, waits for the device or reports its errors first
// calls work(true), and cudaDeviceReset calls work(false), which drops it with the memory;
// work runs nothing when nothing is left.
void qm_set_deferred(void (*work)(bool run));

// Host-build only: memory as the stand-in gives device arrays outside strict mode: 64-byte
// aligned, and from 2 MiB up 2 MiB-aligned, on huge pages where the system grants them.
// Null when there is none (or no memory could have the size); released with std::free.
void* qm_host_alloc(size_t bytes);

// Host-build only: how many threads the kernel loops and transforms use
// (OMP_NUM_THREADS, default all cores).
int qm_host_threads();

// Host-build only: a host kernel's launch, as a device takes it. Between a successful
// qm_launch_begin and qm_launch_end the kernel runs and may touch device memory; when
// qm_launch_begin fails the kernel must not run, and the error is recorded as a device's
// launch would record it. `device_memory` lists every device pointer the kernel is given.
cudaError_t qm_launch_begin(long long blocks, long long threads,
                            std::initializer_list<const void*> device_memory,
                            size_t shared_bytes = 0);
void qm_launch_end();

// The launch of a host kernel for one scope: `if (const qm_launch run{...}; run) body`.
struct qm_launch {
  bool ok;
  qm_launch(long long blocks, long long threads, std::initializer_list<const void*> memory,
            size_t shared_bytes = 0)
      : ok(qm_launch_begin(blocks, threads, memory, shared_bytes) == cudaSuccess) {}
  ~qm_launch() {
    if (ok) qm_launch_end();
  }
  qm_launch(const qm_launch&) = delete;
  qm_launch& operator=(const qm_launch&) = delete;
  explicit operator bool() const { return ok; }
};

// Host-build only test seam: the squaring step passes the error it read back for
// iteration j through here. Returns `error` unchanged unless QM_FAULT holds an "err="
// entry for j with uses left.
float qm_fault_error(int j, float error);

// Host-build only test seam of the memory test: the host copy_kernel passes the block it
// has just written through here. Does nothing unless QM_FAULT holds a "mem=" entry and
// this is the chosen launch; then the first COUNT elements get their lowest bit flipped.
void qm_fault_memory(double* block, size_t elements);

// Host-build only test seams of the squaring step of iteration j. qm_fault_transform, called
// before the carries, writes a NaN into one element of the n transform values in x when
// QM_FAULT holds "nan=j", and raises SIGTERM when it holds "term=j"; qm_fault_digits,
// called after the splice, flips the lowest bit of digit 0 (whose weight is 1) when it
// holds "flip=j". "nan=" and "term=" fire once, "flip=" as often as its count says.
void qm_fault_transform(int j, double* x, int n);
void qm_fault_digits(int j, double* x);
// The same seam for a step that never holds all n transform values at once: raises
// SIGTERM as qm_fault_transform does and returns the index of the value that must become
// a NaN (once), or -1.
long qm_fault_transform_index(int j, int n);
