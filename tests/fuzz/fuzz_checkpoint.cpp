// The checkpoint reader with the settings of a normal start: the input becomes the
// primary, backup and verified files of one exponent, and read_checkpoint picks one.
//
// Input: one control byte, then the files one after the other, each the length of a
// record of q (the last one may be short). Control bits: 0-1 choose q, 2 repairs the
// checksum of each file so that the checks behind it are reached, 3 turns the Jacobi
// check off, 4 leaves out the primary.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "config/ini.h"
#include "fuzz_support.h"
#include "residue/checkpoint.h"
#include "residue/jacobi.h"

namespace {

// Exponents the program tests (primes from 7500 up) and a record that fills its last
// residue word exactly (127: 4 words); small enough for a fast Jacobi check.
constexpr int exponents[] = {127, 7507, 9941, 11213};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void put_word(std::vector<unsigned char>& bytes, size_t i, uint32_t w) {
  for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(w >> (8 * b));
}

// The checkpoint files are named relative to the working directory; the fuzzer's own
// files (corpus, crash inputs) are relative to the one it started in.
struct in_scratch_dir {
  int home = open(".", O_RDONLY | O_DIRECTORY);
  in_scratch_dir() {
    if (home < 0 || chdir(scratch_dir().c_str()) != 0) fail("chdir");
  }
  ~in_scratch_dir() {
    if (fchdir(home) != 0) fail("fchdir");
    close(home);
  }
};

struct start_up {
  int ji;
  start_up() {
    g_thr[1] = 128;
    unset_settings();
    std::strcpy(g_INIFILE, "Quillmont.ini");  // absent: the built-in settings
    process_options();
    ji = g_ji;
  }
};

// The record's contract: the fresh state, or a state of q the squaring can go on from.
void check_record(const unsigned* r, int q) {
  const int b = checkpoint_residue_words(q);
  const unsigned next = r[b + CP_NEXT], offset = r[b + CP_OFFSET], n = r[b + CP_N];
  if (next == 1 && offset == 0xFFFFFFFFu && n == 0) return;
  if (r[b + CP_Q] != static_cast<unsigned>(q)) fail("a record of another exponent");
  if (n % 1024 != 0 || n > 0x7FFFFFFFu) fail("FFT length");
  if (next < 1 || next >= static_cast<unsigned>(q)) fail("next iteration");
  if (offset != 0xFFFFFFFFu && offset >= static_cast<unsigned>(q)) fail("offset");
  if (g_ji != 0 && !jacobi_passes(r, q)) fail("a state that fails the Jacobi check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const start_up settings;
  if (size == 0) return 0;
  const in_scratch_dir here;
  const unsigned control = data[0];
  const int q = exponents[control & 3];
  g_ji = control & 8 ? 0 : settings.ji;
  ++data;
  --size;

  const size_t record = static_cast<size_t>(checkpoint_words(q)) * 4;
  const std::string names[] = {"c" + std::to_string(q), "t" + std::to_string(q),
                               "v" + std::to_string(q)};
  for (const std::string& name : names) std::remove(name.c_str());
  size_t at = 0;
  for (int i = 0; i < 3 && at < size; ++i) {
    std::vector<unsigned char> file(data + at, data + std::min(size, at + record));
    at += file.size();
    if (i == 0 && (control & 16)) continue;
    if ((control & 4) && file.size() == record)
      put_word(file, record / 4 - 1, checkpoint_crc(file.data(), record - 4));
    write_file(names[i], file.data(), file.size());
  }
  unsigned* r = read_checkpoint(q);
  check_record(r, q);
  std::free(r);
  return 0;
}
