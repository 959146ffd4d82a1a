// The selected device: its properties, platform versions and UUID.
#pragma once

#include <cstddef>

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
// The information block of g_dev, the versions and the UUID, on standard output.
void print_device_info(int device);
