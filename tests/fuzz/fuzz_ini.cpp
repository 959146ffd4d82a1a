// The INI reader as start-up uses it: process_options reads every key (all are unset
// after an empty command line), completes the settings, and one report line is built in
// the format the file asks for.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/settings.h"
#include "config/ini.h"
#include "fuzz_support.h"
#include "residue/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string ini = scratch_dir() + "/Quillmont.ini";
  write_file(ini, data, size);

  // As after start-up with an empty command line; the literal pieces of the report
  // format start empty, as in a fresh process.
  g_thr[1] = 128;
  unset_settings();
  std::snprintf(g_INIFILE, QM_TEXT, "%s", ini.c_str());
  for (int f = 30; f < QM_FIELDS; ++f) g_output[f][0] = '\0';
  header_iter = 0;
  // An FFTLength that cannot be read ends the program with status 2.
  if (!refusable([] { process_options(); })) return 0;
  check_completed_settings();
  process_output(86243, 4608 * 1024, 20000, 77, 10000, 0.1875f, 0x0123456789abcdefull, 12,
                 12345678, 3600, 0);
  return 0;
}
