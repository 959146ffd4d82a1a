// The FFT lengths the program may use and the choice of a length for an exponent.
#pragma once

#include <cstdio>

extern int g_ffts[256];  // lengths in real digits
extern int g_fft_count;  // valid entries; 0: build the table before use

// "4096K", "4M", "4194304" -> 4194304; "" -> 0. Ends the process with status 2 on
// text it cannot read.
int fft_from_str(const char* text);
// Builds g_ffts from the built-in table, the FFT-length file `file_name` (the device's,
// see device_file_name) and the request (real digits, 0 for none); returns the entry
// count, or 0 when a quit request ended the wait for the file's lock (the table is not
// built then).
int init_ffts(const char* file_name, int requested);
// Sets g_lbi/g_ubi for exponent p (p > 0), resolves *request (an index when below
// g_fft_count, else a length) to an admissible index, stores it there and returns the
// length at that index. Ends the process with status 2 when no table length can hold p.
int choose_fft_length(int p, int* request);
// Lines of the FFT-length and thread files are read through buffers of this size.
constexpr int QM_TABLE_LINE = 192;

// Reads one line of a table file into `line`; the rest of a longer line is skipped.
// False at the end of the file.
bool read_table_line(char (&line)[QM_TABLE_LINE], FILE* f);
