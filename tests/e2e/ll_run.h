// Shared pieces of the end-to-end tests of full Lucas-Lehmer runs: a quick INI file,
// child options, expected texts from the GMP oracle and checkpoint files made from it.
#pragma once

#include <gmp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "residue/checkpoint.h"
#include "support/oracle.h"
#include "support/run.h"

// Every key, so that no fallback warning gets in the way; small intervals keep runs short.
inline std::string quick_ini(int report, int checkpoint, int roundoff = 0) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "CheckpointIterations=%d\nReportIterations=%d\nErrorIterations=100\n"
                "ErrorLimit=40\nErrorReset=85\nThreads=256 128\nBigCarry=0\nPolite=0\n"
                "PoliteValue=1\nSleep=0\nSleepValue=100\nDeviceNumber=0\nPrintDeviceInfo=0\n"
                "RoundoffTest=%d\nInteractive=0\nSaveAllCheckpoints=0\nSaveFolder=savefiles\n"
                "FFTLength=\nWorkFile=worktodo.txt\nResultsFile=results.txt\n"
                "OutputString=%%p %%i %%r %%x %%q %%T\nOutputHeader=exponent iteration\n"
                "OutputHInterval=0\n",
                checkpoint, report, roundoff);
  return text;
}

// Two threads, as on CI, plus whatever the test adds (QM_FAULT, ...).
inline run_options quick_options(const std::vector<std::string>& env = {}) {
  run_options o;
  o.env = {"OMP_NUM_THREADS=2"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.timeout_s = 60;
  return o;
}

inline std::string hex64(uint64_t r) {
  char b[20];
  std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(r));
  return b;
}

// What a finished test of a composite M(q) prints: the summary starts this way.
inline std::string composite_summary(int q, int n_k, uint64_t residue) {
  return "M( " + std::to_string(q) + " )C, " + hex64(residue) + ", " +
         std::to_string(n_k) + "K, Quillmont v2.06beta, estimated total time = ";
}

// Writes checkpoint files for q in `dir` as the program does: a record whose next
// iteration is `next`, holding s_(next - 1) shifted by `offset` in `n` digits. Each call
// rotates the previous primary to the backup.
inline void write_oracle_checkpoint(const temp_dir& dir, int q, int n, int next,
                                    int offset = 0) {
  const int b = checkpoint_residue_words(q);
  std::vector<unsigned> record(static_cast<size_t>(checkpoint_words(q)), 0u);
  big s = rotate_left(ll_term(q, next - 1), q, offset);
  size_t words = 0;
  mpz_export(record.data(), &words, -1, sizeof(unsigned), 0, 0, s);
  record[b + CP_Q] = static_cast<unsigned>(q);
  record[b + CP_N] = static_cast<unsigned>(n);
  set_checkpoint_data(record.data(), q, next, offset, 0, 0, 0);
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.path.c_str()) != 0) std::abort();
  write_checkpoint(record.data(), q, 0);
  if (chdir(cwd) != 0) std::abort();
}

// The next iteration of the primary checkpoint of q, read as the program reads it; -1
// when there is none.
inline int checkpoint_next(const temp_dir& d, int q) {
  const std::string bytes = d.read(std::string("c") + std::to_string(q));
  const size_t at = 4 * static_cast<size_t>(checkpoint_residue_words(q) + CP_NEXT);
  if (bytes.size() < at + 4) return -1;
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8 |
         static_cast<unsigned char>(bytes[at + 2]) << 16 |
         static_cast<unsigned char>(bytes[at + 3]) << 24;
}

// Number of times `what` occurs in `text`.
inline int count_of(const std::string& text, const std::string& what) {
  int c = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
  return c;
}

#ifdef QM_BINARY
// The device's name as the program prints it, which names its per-device files.
inline std::string device_name(const temp_dir& d) {
  // A benchmark refused for its range ends right after the information block.
  const run_result r = run_qm(d, {"-info", "-cufftbench", "0", "0", "1"}, quick_options());
  std::smatch m;
  const std::regex name("\nname                ([^\n]*)\n");
  return std::regex_search(r.out, m, name) ? m[1].str() : "";
}
#endif
