// The command line: the input split into words at NUL and line-feed bytes, then the
// completion of the settings from an absent INI file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "config/args.h"
#include "config/ini.h"
#include "fuzz_support.h"

namespace {

// Each word in an allocation of its own, so that reading past one is caught.
struct argv_words {
  std::vector<char*> argv;
  argv_words(const uint8_t* data, size_t size) {
    add("quillmont-cpu", 13);
    size_t start = 0;
    for (size_t i = 0; i < size; ++i)
      if (data[i] == '\0' || data[i] == '\n') {
        add(reinterpret_cast<const char*>(data + start), i - start);
        start = i + 1;
      }
    if (start < size) add(reinterpret_cast<const char*>(data + start), size - start);
    argv.push_back(nullptr);
  }
  ~argv_words() {
    for (char* w : argv) std::free(w);
  }
  void add(const char* text, size_t n) {
    char* w = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(w, text, n);
    w[n] = '\0';
    argv.push_back(w);
  }
  int argc() const { return static_cast<int>(argv.size()) - 1; }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No INI file: the command line is all there is, and no path the input names is read.
  static const std::string no_ini = scratch_dir() + "/absent.ini";
  argv_words words(data, size);
  g_thr[1] = 128;
  unset_settings();
  std::strcpy(g_INIFILE, "Quillmont.ini");
  int exponent = -1;
  int tool[4] = {0, 0, 0, -1};
  const bool parsed = refusable([&] {
    parse_args(words.argc(), words.argv.data(), &exponent, &tool[0], &tool[1], &tool[2],
               &tool[3]);
  });
  if (!parsed) return 0;
  if (!std::memchr(g_INIFILE, '\0', QM_TEXT) || !std::memchr(g_folder, '\0', QM_TEXT) ||
      !std::memchr(g_input_file, '\0', QM_TEXT))
    fail("an unterminated name");
  // At most one positional argument, and a zero never counts as an exponent.
  if (exponent == 0) fail("exponent 0 stored");
  if (exponent != -1 && g_input_file[0] != '\0') fail("both an exponent and a work file");
  std::strcpy(g_INIFILE, no_ini.c_str());
  if (!refusable([] { process_options(); })) fail("the completion refused");
  check_completed_settings();
  return 0;
}
