#include "core/fft_lengths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"  // g_lbi, g_ubi
#include "work/lock.h"

int g_ffts[256];
int g_fft_count = 0;

namespace {

constexpr int max_ffts = sizeof g_ffts / sizeof g_ffts[0];

// Lengths in K, each 2^a 3^b 5^c 7^d, ascending.
constexpr std::array<int, 162> builtin_k = {
    1,     2,     4,     8,     10,    14,    16,    18,    20,    32,    36,    42,    48,
    50,    56,    60,    64,    70,    80,    84,    96,    112,   120,   126,   128,   144,
    160,   162,   168,   180,   192,   224,   256,   288,   320,   324,   336,   360,   384,
    392,   400,   448,   512,   576,   640,   648,   672,   720,   768,   784,   800,   864,
    896,   900,   1024,  1152,  1176,  1280,  1296,  1344,  1440,  1568,  1600,  1728,  1792,
    2048,  2160,  2304,  2352,  2592,  2688,  2880,  3024,  3136,  3200,  3584,  3600,  4096,
    4320,  4608,  4704,  5120,  5184,  5600,  5760,  6048,  6144,  6272,  6400,  6480,  7168,
    7200,  7776,  8064,  8192,  8640,  9216,  9408,  10240, 10368, 10584, 10800, 11200, 11520,
    12096, 12288, 12544, 12960, 13824, 14336, 14400, 16384, 17496, 18144, 19208, 19600, 20000,
    20250, 21952, 23328, 23814, 24300, 24500, 25088, 25600, 26244, 27000, 27216, 28000, 28672,
    31104, 31250, 32000, 32400, 32768, 33614, 34992, 36000, 36288, 38416, 39200, 39366, 40500,
    41472, 42336, 43200, 43904, 47628, 49000, 50000, 50176, 51200, 52488, 54432, 55296, 56000,
    57344, 60750, 62500, 64000, 64800, 65536};

constexpr bool is_7_smooth(int k) {
  for (int p : {2, 3, 5, 7})
    while (k % p == 0) k /= p;
  return k == 1;
}
static_assert(std::ranges::is_sorted(builtin_k) &&
              std::ranges::adjacent_find(builtin_k) == builtin_k.end());
static_assert(std::ranges::all_of(builtin_k, is_7_smooth));

// Highest K value whose length in real digits still fits an int.
constexpr long max_k = INT_MAX / 1024;

}  // namespace

bool read_table_line(char (&line)[QM_TABLE_LINE], FILE* f) {
  if (!std::fgets(line, sizeof line, f)) return false;
  // The rest of an overlong line is not a line of its own.
  if (!std::strchr(line, '\n')) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Examples: "4096K" and "4M" give 4194304, "4096KB" too (the scan stops at the first K),
// "4.5M", "4096 K", "-1K" and "4096M" (past 2^31 - 1) are refused, "" gives 0.
int fft_from_str(const char* text) {
  const char* suffix = std::strpbrk(text, "kKmM");
  if (!suffix) suffix = text + std::strlen(text);
  const unsigned long long multiplier = (*suffix == 'k' || *suffix == 'K') ? 1024u
                                        : (*suffix == 'm' || *suffix == 'M') ? 1048576u
                                                                             : 1u;
  const char* digits = text;
  while (*digits == ' ' || *digits == '\t') ++digits;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull takes a sign and wraps negatives around; a length never has one.
  if (end != suffix || *digits == '-' || *digits == '+' || errno == ERANGE ||
      value > INT_MAX / multiplier) {
    std::fprintf(stderr, "can't parse fft length \"%s\"\n\n", text);
    std::exit(2);
  }
  return static_cast<int>(value * multiplier);
}

// The FFT-length file, as the FFT benchmark writes it:
//   Device              Some GPU
//   ...
//     fft    max exp  ms/iter
//    3136   57500000   3.1416
// Every line that starts with a non-zero number gives a length in K.
int init_ffts(const char* file_name, int requested) {
  int file_ffts[max_ffts];
  int nf = 0;
  if (FILE* f = fopen_and_lock(file_name, "r")) {
    char line[QM_TABLE_LINE];
    while (nf < max_ffts - 2 && read_table_line(line, f)) {
      const long k = std::strtol(line, nullptr, 10);
      // Lengths that are negative or do not fit an int are not lengths.
      if (k <= 0 || k > max_k) continue;
      const int len = static_cast<int>(k * 1024);
      const int prev = nf > 0 ? file_ffts[nf - 1] : 0;
      // The table ascends: a length not above the one before (a hand-written file out of
      // order, a repeated line) would make the next longer length a shorter or the same one.
      if (len <= prev) continue;
      if (prev < requested && len > requested) file_ffts[nf++] = requested;
      file_ffts[nf++] = len;
    }
    unlock_and_fclose(f);
  } else if (errno == EINTR) {
    return 0;  // a quit: the test ends before it would use the table
  } else {
    file_ffts[nf++] = requested;
  }

  int count = 0;
  auto store = [&count](int len) {
    if (count < max_ffts) g_ffts[count++] = len;
  };
  if (nf > 0 && builtin_k[0] * 1024 < file_ffts[0])
    for (int k : builtin_k)
      if (k * 1024 < file_ffts[0]) store(k * 1024);
  for (int i = 0; i < nf; ++i) store(file_ffts[i]);
  const int last = count > 0 ? g_ffts[count - 1] : 0;
  for (int k : builtin_k)
    if (last < 1024 || k * 1024 > last) store(k * 1024);
  return count;
}

int choose_fft_length(int p, int* request) {
  int count = g_fft_count;
  if (p > 0) {
    const double lnp = std::log(static_cast<double>(p));
    const int lo = static_cast<int>(std::ceil(0.03660438358725813 * std::exp(1.0221799779697 * lnp)));
    const int hi = static_cast<int>(std::trunc(0.2707389861694727 * std::exp(0.929905288591965 * lnp)));
    g_lbi = 0;
    while (g_lbi < count && g_ffts[g_lbi] < lo) ++g_lbi;
    if (g_lbi == count) {
      g_ubi = count - 1;
    } else if (g_ffts[g_lbi] > hi) {
      // No length of the table between the bounds (a length file with a gap, 1024K then
      // 2048K): the shortest built-in length above the minimum goes in. One below the
      // minimum has round-off errors at or past the limit, one above the maximum fails.
      const auto fit = std::ranges::find_if(builtin_k, [lo](int k) { return k * 1024 >= lo; });
      if (fit != builtin_k.end() && *fit * 1024 <= hi) {
        for (int i = std::min(count, max_ffts - 1); i > g_lbi; --i) g_ffts[i] = g_ffts[i - 1];
        g_ffts[g_lbi] = *fit * 1024;
        if (count < max_ffts) g_fft_count = ++count;
        g_ubi = g_lbi;
      } else {
        g_ubi = g_lbi - 1;
      }
    } else {
      g_ubi = g_lbi;
      while (g_ubi + 1 < count && g_ffts[g_ubi + 1] <= hi) ++g_ubi;
    }
    // Nothing reaches the exponent's minimum, or all that is left below its maximum is
    // the placeholder for "no request": no length can hold this exponent.
    if (g_lbi == count) {
      std::fprintf(stderr, "No fft length is long enough for exponent %d.\n", p);
      std::exit(2);
    }
    if (g_ubi < 0 || g_ffts[g_ubi] < 1024) {
      std::fprintf(stderr, "No fft length is short enough for exponent %d.\n", p);
      std::exit(2);
    }
  }
  if (count <= 0) {
    std::fprintf(stderr, "No fft lengths to choose from.\n");
    std::exit(2);
  }
  // Bounds left from an earlier exponent may not fit this table.
  const int lbi = std::clamp(g_lbi, 0, count - 1);
  const int ubi = std::clamp(g_ubi, 0, count - 1);

  const int r = *request;
  int index;
  if (r < count) {
    index = r;
  } else {
    index = 0;
    while (index < count && g_ffts[index] < r) ++index;
  }
  if (index < lbi) {
    if (r > 0)
      std::printf("The fft length %dK is too small for exponent %d, increasing to %dK\n",
                  g_ffts[index] / 1024, p, g_ffts[lbi] / 1024);
    index = lbi;
  }
  if (index > ubi) {
    // Past the table only the request itself can be named.
    const int shown = index < count ? g_ffts[index] : r;
    std::printf("The fft length %dK is too large for exponent %d, decreasing to %dK\n",
                shown / 1024, p, g_ffts[ubi] / 1024);
    index = ubi;
  }
  *request = index;
  return g_ffts[index];
}
