#include "device/device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checks.h"
#include "base/settings.h"
#include "core/accel.h"
#include "core/kernels.h"

qm_device_prop g_dev;
int g_kernel_threads[2] = {1024, 1024};
int rt_ver = 0;
int drv_ver = 0;
char uuid[80] = "";

namespace {

// Where the compute-capability messages send the user: the vendor's list of cards with
// their compute capabilities.
constexpr const char* cards_page = "https://developer.nvidia.com/cuda-gpus";

// The runtime version this binary was built against; the host stand-in reports its own.
#if defined(QM_CUDA_BACKEND)
constexpr int built_runtime_version = CUDART_VERSION;
#else
constexpr int built_runtime_version = 1000;
#endif

#if defined(QM_CUDA_BACKEND)
// The runtime's own UUID of the device it numbers so, as "GPU-" and 8-4-4-4-12 hexadecimal
// digits: the management library numbers devices in PCI order, which need not be the
// runtime's, so its UUID could name another card.
void fill_uuid(const cudaDeviceProp& p) {
  char* out = uuid;
  out += std::snprintf(out, 5, "GPU-");
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    out += std::snprintf(out, 3, "%02x", static_cast<unsigned char>(p.uuid.bytes[i]));
  }
}
#else
void fill_uuid(const cudaDeviceProp&) {}  // the host stand-in has no UUID: it stays empty
#endif

// The properties the program reads; clocks and overlap are attributes in newer runtimes.
void fill_device_record(int device) {
  cudaDeviceProp p;
  std::memset(&p, 0, sizeof p);
  cudaSafeCall(cudaGetDeviceProperties(&p, device));
  qm_device_prop& d = g_dev;
  std::memset(&d, 0, sizeof d);
  std::memcpy(d.name, p.name, sizeof d.name);
  d.name[sizeof d.name - 1] = '\0';
  d.totalGlobalMem = p.totalGlobalMem;
  d.sharedMemPerBlock = p.sharedMemPerBlock;
  d.regsPerBlock = p.regsPerBlock;
  d.warpSize = p.warpSize;
  d.memPitch = p.memPitch;
  d.maxThreadsPerBlock = p.maxThreadsPerBlock;
  for (int k = 0; k < 3; ++k) {
    d.maxThreadsDim[k] = p.maxThreadsDim[k];
    d.maxGridSize[k] = p.maxGridSize[k];
  }
  d.totalConstMem = p.totalConstMem;
  d.major = p.major;
  d.minor = p.minor;
  d.textureAlignment = p.textureAlignment;
  d.multiProcessorCount = p.multiProcessorCount;
  d.ECCEnabled = p.ECCEnabled;
  d.pciBusID = p.pciBusID;
  d.pciDeviceID = p.pciDeviceID;
  d.l2CacheSize = p.l2CacheSize;
  d.maxThreadsPerMultiProcessor = p.maxThreadsPerMultiProcessor;
  cudaSafeCall(cudaDeviceGetAttribute(&d.clockRate, cudaDevAttrClockRate, device));
  cudaSafeCall(cudaDeviceGetAttribute(&d.memoryClockRate, cudaDevAttrMemoryClockRate, device));
  cudaSafeCall(cudaDeviceGetAttribute(&d.deviceOverlap, cudaDevAttrGpuOverlap, device));
  fill_uuid(p);
}

}  // namespace

void check_device_count(int device, int count) {
  if (device < count) return;
  std::printf("device_number >=  device_count ... exiting\n");
  std::printf("(If you didn't select a device this is probably a driver problem)\n\n");
  std::exit(2);
}

void check_compute_capability(int major, int minor) {
  if (major != 1) return;
  if (minor <= 2)
    std::printf("A GPU with compute capability >= 1.3 is required for double precision arithmetic\n\n");
  else
    std::printf("A GPU with compute capability >= 2.x is required for CUDA Versions >=7.0\n\n");
  std::printf("See %s for a list of cards\n\n", cards_page);
  std::exit(2);
}

void print_device_info(int device) {
  const qm_device_prop& d = g_dev;
  std::printf("%s %d-bit build, compiled %s @ %s\n\n", program, 64, __DATE__, __TIME__);
  std::printf("binary compiled for CUDA  %d.%d\n", built_runtime_version / 1000,
              built_runtime_version % 100);
  std::printf("CUDA runtime version      %d.%d\n", rt_ver / 1000, rt_ver % 100);
  std::printf("CUDA driver version       %d.%d\n\n", drv_ver / 1000, drv_ver % 100);
  std::printf("------- DEVICE %d -------\n", device);
  std::printf("name                %s\n", d.name);
  std::printf("UUID                %s\n", uuid);
  std::printf("ECC Support?        %s\n", d.ECCEnabled ? "Enabled" : "Disabled");
  std::printf("Compatibility       %d.%d\n", d.major, d.minor);
  std::printf("clockRate (MHz)     %d\n", d.clockRate / 1000);
  std::printf("memClockRate (MHz)  %d\n", d.memoryClockRate / 1000);
  std::printf("totalGlobalMem      %llu\n", static_cast<unsigned long long>(d.totalGlobalMem));
  std::printf("totalConstMem       %llu\n", static_cast<unsigned long long>(d.totalConstMem));
  std::printf("l2CacheSize         %d\n", d.l2CacheSize);
  std::printf("sharedMemPerBlock   %llu\n", static_cast<unsigned long long>(d.sharedMemPerBlock));
  std::printf("regsPerBlock        %d\n", d.regsPerBlock);
  std::printf("warpSize            %d\n", d.warpSize);
  std::printf("memPitch            %llu\n", static_cast<unsigned long long>(d.memPitch));
  std::printf("maxThreadsPerBlock  %d\n", d.maxThreadsPerBlock);
  std::printf("maxThreadsPerMP     %d\n", d.maxThreadsPerMultiProcessor);
  std::printf("multiProcessorCount %d\n", d.multiProcessorCount);
  std::printf("maxThreadsDim[3]    %d,%d,%d\n", d.maxThreadsDim[0], d.maxThreadsDim[1],
              d.maxThreadsDim[2]);
  std::printf("maxGridSize[3]      %d,%d,%d\n", d.maxGridSize[0], d.maxGridSize[1],
              d.maxGridSize[2]);
  std::printf("textureAlignment    %llu\n", static_cast<unsigned long long>(d.textureAlignment));
  std::printf("deviceOverlap       %d\n", d.deviceOverlap);
  std::printf("pciDeviceID         %d\n", d.pciDeviceID);
  std::printf("pciBusID            %d\n\n", d.pciBusID);
}

void check_kernels(int device) {
  qm_kernel_limits k{};
  const cudaError_t err = kernel_limits(&k);
  if (err != cudaSuccess) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Device %d, %s (compute capability %d.%d), cannot run the kernels of this "
                 "binary: %s.\nBuild it for this device's architecture.\n",
                 device, g_dev.name, g_dev.major, g_dev.minor, cudaGetErrorString(err));
    std::exit(2);
  }
  // The weighting and carry kernels run 128 threads a block, the memory test 512.
  if (k.weights < 128 || k.carry < 128 || k.memtest < 512 || k.square < 32 || k.splice < 32) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Device %d, %s (compute capability %d.%d), cannot run the kernels of this "
                 "binary with their block sizes (at most %d, %d, %d, %d and %d threads).\n",
                 device, g_dev.name, g_dev.major, g_dev.minor, k.square, k.weights, k.carry,
                 k.splice, k.memtest);
    std::exit(2);
  }
  g_kernel_threads[0] = k.square;
  g_kernel_threads[1] = k.splice;
}

void reset_device(cufftHandle plan) {
  if (const cufftResult r = cufftDestroy(plan); r != CUFFT_SUCCESS)
    report_cufft_error(r, __FILE__, __LINE__, true);
  cudaSafeCall(cudaDeviceReset());
  init_device(g_dn, 0);
}

void init_device(int device, int print) {
  // 1. The device must exist.
  // A runtime that finds no device may fail here: that is a count of 0.
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
  check_device_count(device, count);
  // 2. Bind it; 3. host waits block instead of spinning.
  cudaSafeCall(cudaSetDevice(device));
  cudaSafeCall(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync));
  // 4. Properties (the UUID among them) and versions.
  fill_device_record(device);
  cudaSafeCall(cudaRuntimeGetVersion(&rt_ver));
  cudaSafeCall(cudaDriverGetVersion(&drv_ver));
  // 6. Double precision and a current runtime need compute capability 2.0 or more.
  check_compute_capability(g_dev.major, g_dev.minor);
  // 7. The information block on request.
  if (print) print_device_info(device);
  // 8. Kernels this binary holds code for, with blocks of the sizes it launches.
  check_kernels(device);
}
