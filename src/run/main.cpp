// Program entry: settings from the command line, the INI file and the fallbacks, the
// device, then exactly one run mode.
#include <cstdio>
#include <cstdlib>

#include "config/args.h"
#include "config/ini.h"
#include "device/device.h"
#include "run/settings.h"

namespace {

// Run modes whose code has not arrived yet stop here, as an orderly refusal.
[[noreturn]] void not_built(const char* mode) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: not built yet\n", mode);
  std::exit(2);
}

// Tests every assignment of the work file until none is left or a quit is requested.
// configured_fftlen is restored before every assignment.
int work_file_loop(int configured_fftlen) {
  (void)configured_fftlen;
  not_built("work-file loop");
}

// Tests one exponent from the command line (replaced by the next prime when composite).
int single_exponent(int exponent) {
  (void)exponent;
  not_built("single-exponent test");
}

}  // namespace

int main(int argc, char** argv) {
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
  if (g_rt >= 0) not_built("residue self-test");      // check_residue(g_rt); return 0;
  if (fourth >= 0) not_built("thread benchmark");     // threadbench(first, second, third, fourth, g_dn); return 0;
  if (third > 0) not_built("FFT benchmark");          // cufftbench(first, second, third, g_dn); return 0;
  if (second > 0) not_built("memory test");           // memtest(first, second, g_dn); return 0;
  if (exponent <= 0) return work_file_loop(configured_fftlen);
  return single_exponent(exponent);
}
