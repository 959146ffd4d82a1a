// The selected device: its properties, platform versions and UUID.
#pragma once

#include <cstddef>

#include "core/accel.h"

// The device properties the program reads, with the runtime's field names. Filled by
// init_device from the runtime's property record and attribute queries.
struct qm_device_prop {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;        // kHz
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int memoryClockRate;  // kHz
  int l2CacheSize;
  int maxThreadsPerMultiProcessor;
};

extern qm_device_prop g_dev;
// The largest block the device runs of the squaring kernel [0] and of the splice kernels
// [1], as its runtime reports them for this binary (1024 until init_device asks).
extern int g_kernel_threads[2];
extern int rt_ver;
extern int drv_ver;
extern char uuid[80];

// Binds device number `device`, sets blocking synchronisation, fills g_dev, the versions
// and the UUID, refuses unsuitable devices (ends the process with status 2) and prints the
// information block when `print` is non-zero. Repeatable after cudaDeviceReset.
void init_device(int device, int print);

// Steps of init_device, callable alone. With device >= count, prints the two
// "device_number >=  device_count" lines on standard output and ends with status 2.
void check_device_count(int device, int count);
// A compute capability 1.x device cannot run the program: prints why and where to find
// suitable cards on standard output and ends with status 2. Every other value passes.
void check_compute_capability(int major, int minor);
// After a device fault: destroys `plan` (a failure is reported, not fatal, for the reset
// discards the plan anyway), resets the device, and sets it up again as init_device does
// without the information block. Every device array and event is gone afterwards.
void reset_device(cufftHandle plan);

// Asks the runtime what the device can run of every kernel (cudaFuncGetAttributes) and
// fills g_kernel_threads. A binary with no code for the device, or kernels of fixed shape
// the device cannot run, end the process with status 2 and a message naming the device.
void check_kernels(int device);
// The information block of g_dev, the versions and the UUID, on standard output.
void print_device_info(int device);
