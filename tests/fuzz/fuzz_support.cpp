/*
 * Turns the tested program's exit(2) into a false return and aborts on broken settings, so one
 * process can run input after input. With the linker's wrap option, calls to exit arrive in
 * __wrap_exit, which throws while the flag set by refusable() is up; refusable() catches that and
 * reports the refusal. Failed checks go through abort, which the wrapping does not touch.
 */
#include "fuzz_support.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/settings.h"
#include "config/ini.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

bool g_refusable = false;  // inside refusable(): exit(2) is a clean refusal

// Thrown through the product's frames: their destructors run as they would not on a
// real exit, so that the next input finds no file left open.
struct refused {
  int status;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

struct scratch {
  std::string path;
  scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qm-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
    // name afterwards.
    if (!mkdtemp(templ.data())) fail("mkdtemp");
    path = templ;
  }
  ~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (!g_refusable) __real_exit(status);
  // Lowered before the throw, because the catch in refusable() does not reset it.
  g_refusable = false;
  if (status != 2) {
    std::fprintf(stderr, "fuzz check failed: refused with status %d instead of 2\n", status);
    std::abort();
  }
  throw refused{status};
}

bool refusable(void (*body)(void*), void* context) {
  g_refusable = true;
  try {
    body(context);
  } catch (const refused&) {
    return false;
  }
  g_refusable = false;
  return true;
}

const std::string& scratch_dir() {
  static scratch dir;
  return dir.path;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot create the input file");
  const bool ok = std::fwrite(data, 1, size, f) == size;
  // fclose runs even after a short write, and its result counts because buffered bytes may only
  // fail to reach the disk there.
  if (std::fclose(f) != 0 || !ok) fail("cannot write the input file");
}

namespace {

bool terminated(const char* s) { return std::memchr(s, '\0', QM_TEXT) != nullptr; }

bool usable_interval(int v) { return v >= 1 && v <= 1000000000 && check_interval(v) == v; }

}  // namespace

void check_completed_settings() {
  if (!usable_interval(g_cpi)) fail("checkpoint interval");
  if (!usable_interval(g_ri)) fail("report interval");
  if (!usable_interval(g_ei)) fail("error-check interval");
  if (!usable_interval(g_sv)) fail("sleep value");
  // Zero passes. The remainder is defined because g_cpi was found to be at least 1 above.
  if (g_ji < 0 || g_ji % g_cpi != 0) fail("Jacobi interval");
  if (g_el < 1 || g_el > 47) fail("error limit");
  if (g_po == 0) fail("polite interval");
  for (int v : {g_er, g_thr[0], g_bc, g_pf, g_sl, g_dn, g_df, g_ki, g_sf, g_fftlen,
                g_output_interval})
    if (v < 0) fail("a setting is still unset");
  for (const char* s : {g_output_string, g_output_header, g_RESULTSFILE, g_JSONFILE,
                        g_input_file, g_folder, g_INIFILE})
    if (!terminated(s) || text_unset(s)) fail("a text setting");
  if (g_input_file[0] == '\0' || g_RESULTSFILE[0] == '\0' || g_folder[0] == '\0')
    fail("an empty file name");
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) ended = g_output_code[i] == -1;
  if (!ended) fail("the report format has no end");
}
