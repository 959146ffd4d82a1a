// Program entry: settings from the command line, the INI file and the fallbacks, the
// device, then exactly one run mode.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "config/args.h"
#include "config/ini.h"
#include "device/cufftbench.h"
#include "device/device.h"
#include "device/memtest.h"
#include "device/threadbench.h"
#include "residue/checkpoint.h"
#include "residue/results.h"
#include "run/driver.h"
#include "run/selftest.h"
#include "work/worktodo.h"

namespace {

// Tests every assignment of the work file until none is left or a quit is requested.
// configured_fftlen is restored before every assignment.
int work_file_loop(int configured_fftlen) {
  // What a crash after the last test's work-file rewrite left behind.
  remove_finished_checkpoints(g_input_file);
  remove_stale_rewrite_lock(g_input_file);
  for (;;) {
    // 1. The configured length and no ID, whatever the last assignment set.
    g_fftlen = configured_fftlen;
    g_AID[0] = '\0';
    // 2.
    int exponent = -1;
    if (get_next_assignment(g_input_file, &exponent, &g_fftlen, g_AID) != 0 || exponent < 0)
      std::exit(2);
    // 3-4. An interrupted assignment stays in the file. One whose result is recorded under
    // its own ID and whose checkpoints are gone was finished by a run that ended before
    // its line went, and whose last state was removed since (another instance in the
    // folder, with a work file of its own, took it for a leftover): tested again it would
    // cost the whole test and give the assignment a second record.
    if (recorded_for_this_assignment(exponent) && !has_checkpoint_files(exponent))
      std::printf("M%d is recorded already for assignment %s; not testing it again.\n\n",
                  exponent, g_AID);
    else
      check(exponent);
    if (g_qu) return 0;
    // 5-6. The finished test's checkpoints go only once its line has.
    // A quit that ended the wait for the temporary file's lock is a quit: the line stays,
    // and the next start finds its result recorded and lets it go then.
    if (clear_assignment(g_input_file, exponent) != 0) {
      if (g_qu) return 0;
      std::exit(2);
    }
    release_checkpoints();
    if (g_qu) return 0;
  }
}

// Tests one exponent from the command line (replaced by the next prime when composite).
int single_exponent(int exponent) {
  const int valid = valid_assignment(exponent, g_fftlen);
  if (valid == 0) std::exit(2);
  if (valid == -1) {
    // The first odd candidate from the exponent upwards that is prime; 64-bit so that
    // passing the largest int is seen instead of wrapping.
    long long candidate = exponent | 1;
    while (candidate <= INT_MAX && !isprime(static_cast<unsigned>(candidate))) candidate += 2;
    if (candidate > INT_MAX) {
      std::fflush(stdout);
      std::fprintf(stderr, "Warning: exponent is too big besides!\n");
      std::exit(2);
    }
    exponent = static_cast<int>(candidate);
    std::fflush(stdout);
    std::fprintf(stderr, "Using %d instead.\n", exponent);
  }
  check(exponent);
  release_checkpoints();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit must show as a failed write (EFBIG), which every writer handles,
  // not kill the process in the middle of a checkpoint or a record.
  std::signal(SIGXFSZ, SIG_IGN);
  // Nor may a reader of standard output that went away (a closed pipe): the test goes on
  // and its output is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // 1. An empty line; stderr is unbuffered, so keep the order on pipes too.
  std::printf("\n");
  std::fflush(stdout);
  // 2. No exponent, tool arguments in their initial state.
  int exponent = -1;
  int first = 0, second = 0, third = 0, fourth = -1;
  // 3-5. Settings: unset, then command line, INI file and fallbacks.
  unset_settings();
  parse_args(argc, argv, &exponent, &first, &second, &third, &fourth);
  process_options();
  // 6. The configured FFT length, restored before every assignment.
  const int configured_fftlen = g_fftlen;
  // 7. The device, in every run mode.
  init_device(g_dn, g_df);

  // Dispatch: the first matching rule wins.
  if (g_rt >= 0) {
    check_residue(g_rt);
    return 0;
  }
  if (fourth >= 0) {
    threadbench(first, second, third, fourth, g_dn);
    return 0;
  }
  if (third > 0) {
    cufftbench(first, second, third, g_dn);
    return 0;
  }
  if (second > 0) {
    memtest(first, second, g_dn);
    return 0;
  }
  if (exponent <= 0) return work_file_loop(configured_fftlen);
  return single_exponent(exponent);
}
