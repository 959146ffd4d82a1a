// The FFT lengths the program may use, the choice of a length for an exponent,
// and the thread counts of the squaring step.
#pragma once

#include <cstdio>

extern int g_ffts[256];  // lengths in real digits
extern int g_fft_count;  // valid entries; 0: build the table before use

// "4096K", "4M", "4194304" -> 4194304; "" -> 0. Ends the process with status 2 on
// text it cannot read.
int fft_from_str(const char* text);
// Builds g_ffts from the built-in table, the device's FFT-length file and the request
// (real digits, 0 for none); returns the entry count, or 0 when a quit request ended
// the wait for the file's lock (the table is not built then).
int init_ffts(int requested);
// Sets g_lbi/g_ubi for exponent p (p > 0), resolves *request (an index when below
// g_fft_count, else a length) to an admissible index, stores it there and returns the
// length at that index. Ends the process with status 2 when no table length can hold p.
int choose_fft_length(int p, int* request);
// Settles g_thr for length n from the thread file and the device limits, correcting
// counts the launch shapes cannot use. Ends the process with status 2 for a length the
// device cannot run. Prints the counts it settled on. Returns 0, or 1 when a quit request
// ended the wait for the thread file's lock (nothing settled or printed then).
int init_threads(int n);
// The same without the closing line, for the tools that launch the squaring kernel.
int check_threads(int n);

// Room for "<device name> threads.txt" with the longest device name the record holds.
constexpr int QM_DEVICE_FILE = 272;
// Lines of the FFT-length and thread files are read through buffers of this size.
constexpr int QM_TABLE_LINE = 192;

// The per-device file "<g_dev.name> <suffix>" ("fft.txt", "threads.txt") in the working
// directory. Never truncated: a name too long to lock is refused by fopen_and_lock.
void device_file_name(char (&out)[QM_DEVICE_FILE], const char* suffix);
// Reads one line of a table file into `line`; the rest of a longer line is skipped.
// False at the end of the file.
bool read_table_line(char (&line)[QM_TABLE_LINE], FILE* f);
