#include "config/ini.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/settings.h"
#include "config/decimal.h"
#include "core/fft_lengths.h"
#include "residue/progress.h"

namespace {

constexpr int piece_bytes = 191;  // fgets size: 190 characters and the NUL

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

file_ptr open_ini(const char* path) {
  if (!path || !*path) return nullptr;
  return file_ptr(std::fopen(path, "r"));
}

// The value of `piece` for `key`, or null when the piece is not a line for that key.
const char* value_for(const char* piece, const char* key) {
  const size_t n = std::strlen(key);
  if (std::strncmp(piece, key, n) != 0 || piece[n] != '=') return nullptr;
  return piece + n + 1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// fgets that also tells how many bytes it stored, which strlen cannot when the line
// holds a NUL byte: at most size - 1 bytes, up to and including a line feed. False at the
// end of the file (or on a read error) before any byte.
bool read_piece(std::FILE* f, char* piece, size_t size, size_t* len) {
  size_t n = 0;
  while (n + 1 < size) {
    const int ch = std::getc(f);
    if (ch == EOF) break;
    piece[n++] = static_cast<char>(ch);
    if (ch == '\n') break;
  }
  piece[n] = '\0';
  *len = n;
  return n > 0;
}

// A NUL byte would end the value early, and whatever followed it would be lost or taken
// from the next line: such a value cannot be read.
bool holds_nul(const char* text, size_t len) { return std::memchr(text, '\0', len) != nullptr; }

// Scans the file for `key` and hands each matching piece's value, with its length in
// bytes, to `read` until it returns true. Returns whether one did.
template <typename Reader>
bool scan(const char* path, const char* key, Reader read) {
  file_ptr f = open_ini(path);
  if (!f) return false;
  // A UTF-8 byte order mark, as some editors put before the first line, is not part of it.
  char mark[3];
  if (std::fread(mark, 1, 3, f.get()) != 3 || std::memcmp(mark, "\xEF\xBB\xBF", 3) != 0)
    std::rewind(f.get());
  char piece[piece_bytes];
  size_t len = 0;
  while (read_piece(f.get(), piece, sizeof piece, &len)) {
    const char* v = value_for(piece, key);
    if (v && read(v, len - static_cast<size_t>(v - piece), f.get())) return true;
  }
  return false;
}

}  // namespace

int file_exists(const char* path) { return open_ini(path) ? 1 : 0; }

// Examples: "CheckpointIterations=100000", "ErrorLimit= -5 (trailing text ignored)".
// "ErrorLimit=abc" and "ErrorLimit =40" give nothing.
int IniGetInt(const char* path, const char* key, int* value, int dflt) {
  int v = 0;
  const bool found = scan(path, key, [&](const char* text, size_t len, std::FILE*) {
    return !holds_nul(text, len) && read_decimal(text, &v) == decimal_ok;
  });
  *value = found ? v : dflt;
  return found ? 1 : 0;
}

// Examples: "Threads=256 128", "Threads=512\t64". "Threads=512" and "Threads=512,64"
// give nothing.
int IniGetInt2(const char* path, const char* key, int* first, int* second, int dflt) {
  int a = 0, b = 0;
  const bool found = scan(path, key, [&](const char* text, size_t len, std::FILE*) {
    if (holds_nul(text, len)) return false;
    const char* end = nullptr;
    if (read_decimal(text, &a, &end) != decimal_ok || !is_blank(*end)) return false;
    return read_decimal(end, &b) == decimal_ok;
  });
  if (found) {
    *first = a;
    *second = b;
  } else {
    *first = dflt;
  }
  return found ? 1 : 0;
}

// Examples: "WorkFile=worktodo.txt\r\n" gives "worktodo.txt", "OutputHeader=  a b " keeps
// its blanks, "WorkFile=" gives nothing, "WorkFile=a<NUL>b" gives nothing. A value longer
// than one piece goes on in the following pieces of the same line.
int IniGetStr(const char* path, const char* key, char* dest, const char* dflt) {
  char text[QM_TEXT + 2];  // 191 characters, a CR and a LF are the most a value may take
  const bool found = scan(path, key, [&](const char* v, size_t v_len, std::FILE* f) {
    size_t len = 0;
    bool too_long = false;
    bool nul = false;
    bool line_ended = false;  // the refused piece held the line end
    auto append = [&](const char* s, size_t n) {
      if (holds_nul(s, n)) nul = true;
      if (len + n >= sizeof text) too_long = true;
      if (nul || too_long) {
        line_ended = n > 0 && s[n - 1] == '\n';
        return;
      }
      std::memcpy(text + len, s, n + 1);
      len += n;
    };
    text[0] = '\0';
    append(v, v_len);
    // The rest of a long line arrives as further pieces; it belongs to this value.
    char piece[piece_bytes];
    size_t piece_len = 0;
    while (len > 0 && text[len - 1] != '\n' && !too_long && !nul &&
           read_piece(f, piece, sizeof piece, &piece_len))
      append(piece, piece_len);
    if (too_long || nul) {
      // Skip what is left of the line, so that none of it counts as a line of its own.
      for (int ch = 0; !line_ended && ch != EOF && ch != '\n';) ch = std::fgetc(f);
      if (nul) return false;
      std::fprintf(stderr, "Warning: ini file option %s is longer than %d characters; ignored\n",
                   key, QM_TEXT - 1);
      return false;
    }
    if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
    if (len > 0 && text[len - 1] == '\r') text[--len] = '\0';
    if (len == 0) return false;
    if (len >= static_cast<size_t>(QM_TEXT)) {
      std::fprintf(stderr, "Warning: ini file option %s is longer than %d characters; ignored\n",
                   key, QM_TEXT - 1);
      return false;
    }
    return true;
  });
  if (found) {
    std::memcpy(dest, text, std::strlen(text) + 1);
  } else {
    std::strncpy(dest, dflt, QM_TEXT - 1);
    dest[QM_TEXT - 1] = '\0';
  }
  return found ? 1 : 0;
}

int check_interval(int v) {
  if (v <= 0) return 0;
  long long p = 10;  // the smallest power of ten above v; 10^10 for the largest int
  while (p <= v) p *= 10;
  const long long q = p / 10;
  const int r = static_cast<int>(std::floor(static_cast<double>(v) / static_cast<double>(q) + 0.5));
  int k = 10;
  if (r <= 2) k = r;
  else if (r == 3) k = 2;
  else if (r <= 7) k = 5;
  return static_cast<int>(k * q);
}

namespace {

void warn_default(const char* key, const char* dflt) {
  std::fprintf(stderr, "Warning: Couldn't parse ini file option %s; using default \"%s\"\n", key,
               dflt);
}

// A text setting that is unset or empty gets its fallback.
void text_fallback(char* s, const char* fallback) {
  if (text_unset(s) || s[0] == '\0') std::strcpy(s, fallback);
}

void int_fallback(int& v, int fallback) {
  if (v < 0) v = fallback;
}

// Intervals divide iteration numbers and are rounded and stepped in 1-2-5 steps, which
// is defined for 1 to 999,999,999 only.
void usable_interval(int& v, const char* name, int fallback) {
  if (v > 0 && v < 1000000000) return;
  std::fprintf(stderr, "Warning: %s = %d cannot be used; using %d\n", name, v, fallback);
  v = fallback;
}

// True when a line for `key` has nothing after "=": for a text key that means "off",
// which the text reader cannot tell from an absent key.
bool has_empty_value(const char* path, const char* key) {
  return scan(path, key, [](const char* text, size_t len, std::FILE*) {
    return len == 0 || std::strcmp(text, "\n") == 0 || std::strcmp(text, "\r\n") == 0;
  });
}

// A JSON file name without a folder goes beside the results file, so that one setting
// moves both files.
void place_beside_results(char* json) {
  if (json[0] == '\0' || std::strchr(json, '/')) return;
  const char* slash = std::strrchr(g_RESULTSFILE, '/');
  if (!slash) return;
  const size_t folder = static_cast<size_t>(slash - g_RESULTSFILE) + 1;
  const size_t name = std::strlen(json);
  if (folder + name >= static_cast<size_t>(QM_TEXT)) {
    std::fprintf(stderr, "Warning: JsonResultsFile %.*s%s is longer than %d characters; "
                 "no JSON records\n", static_cast<int>(folder), g_RESULTSFILE, json, QM_TEXT - 1);
    json[0] = '\0';
    return;
  }
  std::memmove(json + folder, json, name + 1);
  std::memcpy(json, g_RESULTSFILE, folder);
}

// The Jacobi check runs on saved states, so its interval is a whole number of checkpoint
// intervals; one that would pass the int range takes the largest multiple below it.
void round_up_to_checkpoints(int& v, int cpi) {
  if (v <= 0) return;
  const long long up = (static_cast<long long>(v) + cpi - 1) / cpi * cpi;
  v = static_cast<int>(up <= INT_MAX ? up : INT_MAX / cpi * cpi);
}

void round_interval(int& v, const char* name) {
  const int rounded = check_interval(v);
  if (rounded == v) return;
  std::printf("%s = %d from Quillmont.ini must have the form k*10^m for k = 1, 2, or 5.\n", name, v);
  std::printf("Changing to %d.\n", rounded);
  v = rounded;
}

}  // namespace

void process_options() {
  const char* ini = g_INIFILE;
  char fft_text[QM_TEXT] = "";

  // 1. The INI file, for every setting still unset.
  if (file_exists(ini)) {
    if (g_sf < 0) IniGetInt(ini, "SaveAllCheckpoints", &g_sf, 0);
    if (g_ki < 0) IniGetInt(ini, "Interactive", &g_ki, 0);
    if (g_ro < 0) IniGetInt(ini, "RoundoffTest", &g_ro, 0);
    if (g_df < 0) IniGetInt(ini, "PrintDeviceInfo", &g_df, 0);
    if (g_pf < 0) IniGetInt(ini, "Polite", &g_pf, 0);
    if (g_po < 0) IniGetInt(ini, "PoliteValue", &g_po, 1);
    if (g_sl < 0) IniGetInt(ini, "Sleep", &g_sl, 0);
    if (g_sv < 0) IniGetInt(ini, "SleepValue", &g_sv, 100);
    if (g_dn < 0) IniGetInt(ini, "DeviceNumber", &g_dn, 0);
    if (g_cpi < 0) IniGetInt(ini, "CheckpointIterations", &g_cpi, 100000);
    if (g_ri < 0) IniGetInt(ini, "ReportIterations", &g_ri, 10000);
    if (g_ei < 0) IniGetInt(ini, "ErrorIterations", &g_ei, 100);
    if (g_el < 0) IniGetInt(ini, "ErrorLimit", &g_el, 40);
    if (g_er < 0) IniGetInt(ini, "ErrorReset", &g_er, 85);
    if (g_th == -1) IniGetInt2(ini, "Threads", &g_thr[0], &g_thr[1], 256);
    if (g_th == -1) IniGetInt(ini, "BigCarry", &g_bc, 0);
    if (g_fftlen < 0) IniGetStr(ini, "FFTLength", fft_text, "");
    if (g_input_file[0] == '\0' && !IniGetStr(ini, "WorkFile", g_input_file, "worktodo.txt"))
      warn_default("WorkFile", "worktodo.txt");
    if (g_RESULTSFILE[0] == '\0' && !IniGetStr(ini, "ResultsFile", g_RESULTSFILE, "results.txt"))
      warn_default("ResultsFile", "results.txt");
    if (text_unset(g_output_string) && !IniGetStr(ini, "OutputString", g_output_string, "0"))
      warn_default("OutputString", "0");
    if (text_unset(g_output_header) && !IniGetStr(ini, "OutputHeader", g_output_header, "0"))
      warn_default("OutputHeader", "0");
    if (g_output_interval < 0) IniGetInt(ini, "OutputHInterval", &g_output_interval, 0);
    if (text_unset(g_folder)) IniGetStr(ini, "SaveFolder", g_folder, "savefiles");
    if (g_ji < 0) IniGetInt(ini, "JacobiIterations", &g_ji, 500000);
    if (text_unset(g_JSONFILE) &&
        !IniGetStr(ini, "JsonResultsFile", g_JSONFILE, "results.json.txt") &&
        has_empty_value(ini, "JsonResultsFile"))
      g_JSONFILE[0] = '\0';
  } else {
    std::fputs("Warning: Couldn't find .ini file. Using defaults for non-specified options.\n",
               stderr);
  }

  // 2. Fallbacks for whatever is still unset.
  int_fallback(g_cpi, 100000);
  int_fallback(g_ri, 10000);
  int_fallback(g_ei, 100);
  int_fallback(g_el, 40);
  int_fallback(g_er, 85);  // unset would make the running maximum error negative
  int_fallback(g_thr[0], 256);
  int_fallback(g_bc, 0);
  int_fallback(g_pf, 0);
  int_fallback(g_po, 1);
  int_fallback(g_sl, 0);
  int_fallback(g_sv, 100);
  int_fallback(g_dn, 0);
  int_fallback(g_df, 0);
  int_fallback(g_ki, 0);
  int_fallback(g_sf, 0);
  if (g_fftlen < 0) g_fftlen = fft_text[0] ? fft_from_str(fft_text) : 0;
  int_fallback(g_output_interval, 0);  // the built-in progress line
  text_fallback(g_output_string, "0");
  text_fallback(g_output_header, "0");
  text_fallback(g_RESULTSFILE, "results.txt");
  text_fallback(g_input_file, "worktodo.txt");
  if (text_unset(g_folder)) std::strcpy(g_folder, "savefiles");
  int_fallback(g_ji, 500000);
  if (text_unset(g_JSONFILE)) std::strcpy(g_JSONFILE, "results.json.txt");
  place_beside_results(g_JSONFILE);

  // Values no reader can work with: intervals divide iteration numbers, and the keys
  // step the polite interval in 1-2-5 steps, which needs a non-zero start.
  usable_interval(g_cpi, "CheckpointIterations", 100000);
  usable_interval(g_ri, "ReportIterations", 10000);
  usable_interval(g_ei, "ErrorIterations", 100);
  usable_interval(g_sv, "SleepValue", 100);
  // Above 100 the running maximum grows at every report, and once past 0.5 the device
  // records no error at all, not even a transform gone to NaN.
  if (g_er > 100) {
    std::fprintf(stderr, "Warning: ErrorReset = %d cannot be used; using 85\n", g_er);
    g_er = 85;
  }
  if (g_po == 0) {
    std::fputs("Warning: PoliteValue = 0 cannot be used; using 1\n", stderr);
    g_po = 1;
  }

  // 3. Intervals of the form k*10^m.
  round_interval(g_cpi, "CheckpointIterations");
  round_interval(g_ri, "ReportIterations");
  round_interval(g_ei, "ErrorIterations");
  round_interval(g_sv, "sleep value");
  round_up_to_checkpoints(g_ji, g_cpi);

  // 4. The error limit.
  if (g_el > 47) g_el = 47;
  if (g_el < 1) g_el = 1;

  // 5. The report format.
  encode_output_options();
}
