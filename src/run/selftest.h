// The residue self-test: the first 10000 Lucas-Lehmer iterations of a list of exponents
// against built-in 64-bit residues, which checks the whole arithmetic chain on the device.
#pragma once

#include <cstdint>
#include <span>

// The low 64 bits of s_10000 (s_0 = 4, s <- s^2 - 2 mod 2^q - 1) for exponent q.
struct selftest_entry {
  int q;
  uint64_t residue;
};

// The short list (mode 0: 20 exponents of known primes) or the long one (any other mode:
// 92 exponents), ascending.
std::span<const selftest_entry> selftest_list(int mode);

// Runs the tests of `list` in order and prints each result; a wrong residue is counted
// and the remaining tests go on. An exponent whose error stays above 0.4, or whose
// round-off test keeps failing, at the longest length admissible for it counts as failed
// after three attempts there. A device failure resets the device and starts the exponent
// again; the third counts it as failed. After the last test, failures are named on
// standard error. Returns the number of failures. Sets g_ei to 1 for the rest of the
// process.
int run_selftests(std::span<const selftest_entry> list);

// The run mode "-r mode": the list of the mode, then the process ends with status 0
// whatever the outcome. For tests, QM_SELFTEST_COUNT=N (read only here) runs just the
// first N entries of the list.
void check_residue(int mode);
