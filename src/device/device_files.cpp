/*
 * Builds per-device file names from g_dev, so init_device must have filled it first.
 */
#include "device/device_files.h"

#include <cstdio>
#include <cstring>

#include "core/fft_lengths.h"
#include "device/device.h"

// The name's 256 bytes plus 13 make 269 of 272, counting both terminators.
static_assert(QM_DEVICE_FILE >= sizeof qm_device_prop::name + sizeof " threads.txt");

void device_file_name(char (&out)[QM_DEVICE_FILE], const char* suffix) {
  const int len = static_cast<int>(strnlen(g_dev.name, sizeof g_dev.name));
  std::snprintf(out, sizeof out, "%.*s %s", len, g_dev.name, suffix);
}

int init_device_ffts(int requested) {
  char name[QM_DEVICE_FILE];
  device_file_name(name, "fft.txt");
  return init_ffts(name, requested);
}
