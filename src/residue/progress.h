// Progress report lines: the user-defined format (OutputString, OutputHeader,
// OutputHInterval), the default line, and the time texts every report uses.
#pragma once

#include <cstdint>

constexpr int QM_FIELDS = 50;       // text fields; 30 ... 49 hold the format's literal pieces
constexpr int QM_FIELD_BYTES = 32;  // a field holds at most 31 characters
constexpr int QM_LINE_BYTES = 200;  // a report line holds at most 199 characters

extern char g_output[QM_FIELDS][QM_FIELD_BYTES];
// Counts down to the next header line; 0 at process start and never reset, so the
// rhythm carries over from one test to the next.
extern int header_iter;
// Kinds of cut already warned about (one warning each per process), a bit per kind.
extern unsigned g_report_cuts_warned;

// Time texts. Form 0: "M:SS", or "H:MM:SS" from an hour on (hours not wrapped at a day).
// Form 2: "D:HH:MM:SS" from a day on, else form 0. With a buffer (at least 16 bytes) the
// text goes there right-aligned in 12 columns; without one it is printed as it is.
void print_time_from_seconds(unsigned seconds, char* buffer = nullptr, int form = 0);

// Compiles g_output_string into g_output_code (field numbers, a cut count after each
// precision field, then -1), storing new literal pieces in free fields 30 ... 49.
// Pieces longer than 31 characters and codes beyond the 49th are cut, with a warning.
void encode_output_options();

// Prints the header when it is due, then one line built from g_output_code.
// total_microseconds is not used.
void process_output(int q, int n, int j, int offset, int last_report_j, float error,
                    uint64_t residue, uint64_t elapsed_seconds,
                    uint64_t elapsed_microseconds, uint64_t eta_seconds,
                    uint64_t total_microseconds);

// The built-in progress line, for g_output_interval == 0, on one line:
// "Iteration 10000 / 100003, 0x...., 8K, <program>, error = 0.18750, real: 0:12,
//  1.2000 ms/iter, ETA: 1:48:00, 10.00%"
void default_output(int q, int n, int j, int offset, int last_report_j, float error,
                    uint64_t residue, uint64_t elapsed_seconds,
                    uint64_t elapsed_microseconds, uint64_t eta_seconds);
