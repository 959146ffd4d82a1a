// The FFT lengths the program may use, the choice of a length for an exponent,
// and the thread counts of the squaring step.
#pragma once

extern int g_ffts[256];  // lengths in real digits
extern int g_fft_count;  // valid entries; 0: build the table before use

// "4096K", "4M", "4194304" -> 4194304; "" -> 0. Ends the process with status 2 on
// text it cannot read.
int fft_from_str(const char* text);
// Builds g_ffts from the built-in table, the device's FFT-length file and the request
// (real digits, 0 for none); returns the entry count.
int init_ffts(int requested);
// Sets g_lbi/g_ubi for exponent p (p > 0), resolves *request (an index when below
// g_fft_count, else a length) to an admissible index, stores it there and returns the
// length at that index.
int choose_fft_length(int p, int* request);
// Settles g_thr for length n from the thread file and the device limits.
void init_threads(int n);
