// The per-device files in the working directory, named after the device.
#pragma once

// Room for "<device name> threads.txt" with the longest device name the record holds.
constexpr int QM_DEVICE_FILE = 272;

// The per-device file "<g_dev.name> <suffix>" ("fft.txt", "threads.txt") in the working
// directory. Never truncated: a name too long to lock is refused by fopen_and_lock.
void device_file_name(char (&out)[QM_DEVICE_FILE], const char* suffix);

// init_ffts with the device's FFT-length file, "<g_dev.name> fft.txt".
int init_device_ffts(int requested);
