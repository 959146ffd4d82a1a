// FFT lengths: parsing a request, building the table, the bounds for an exponent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "core/fft_lengths.h"
#include "device/device.h"
#include "device/device_files.h"
#include "support/run.h"

namespace {

using testing::ExitedWithCode;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr int K = 1024;

// Each test runs in a fresh directory, so the per-device files are its own.
class FftLengths : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::strcpy(g_dev.name, "Test GPU");
    g_fft_count = 0;
    g_lbi = 0;
    g_ubi = 256;
  }
  void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }

  void build(int requested) { g_fft_count = init_device_ffts(requested); }
  std::vector<int> table() const { return {g_ffts, g_ffts + g_fft_count}; }
  int index_of(int len) const {
    auto t = table();
    return static_cast<int>(std::find(t.begin(), t.end(), len) - t.begin());
  }

  temp_dir dir;
  char cwd_[4096];
};

TEST(FftFromStr, Accepted) {
  const struct { const char* text; int len; } cases[] = {
      {"4096K", 4194304}, {"4096k", 4194304}, {"4M", 4194304},     {"4m", 4194304},
      {"4194304", 4194304}, {"4096KB", 4194304}, {"", 0},          {"2047M", 2146435072},
  };
  for (const auto& c : cases) EXPECT_EQ(fft_from_str(c.text), c.len) << c.text;
}

TEST(FftFromStr, RefusedWithStatus2) {
  // "4096M" is 2^32 and "-1K" a wrapped negative: neither may come back as some other length.
  for (const char* text : {"4.5M", "4096 K", "abc", "-1K", "4096M", "2048M", "99999999999999999999"}) {
    EXPECT_EXIT(fft_from_str(text), ExitedWithCode(2),
                "can't parse fft length \"" + std::string(text) + "\"")
        << text;
  }
}

TEST_F(FftLengths, BuiltInTableWithoutFile) {
  build(0);
  auto t = table();
  ASSERT_EQ(t.size(), 163u);
  EXPECT_EQ(t[0], 0);  // the "no request" placeholder, never within an exponent's bounds
  EXPECT_EQ(t[1], 1 * K);
  EXPECT_EQ(t[162], 65536 * K);
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  EXPECT_EQ(std::adjacent_find(t.begin(), t.end()), t.end());
  for (int len : t) EXPECT_EQ(len % K, 0);

  build(3000 * K);
  t = table();
  ASSERT_EQ(t.size(), 163u);
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  EXPECT_EQ(t[index_of(3000 * K) - 1], 2880 * K);
  EXPECT_EQ(t[index_of(3000 * K) + 1], 3024 * K);
}

// A benchmarked middle range replaces the built-in lengths there; the request goes in
// between its neighbours; lines that are not lengths are skipped.
TEST_F(FftLengths, FileReplacesItsRange) {
  dir.write("Test GPU fft.txt",
            "Device              Test GPU\n"
            "Compatibility       0.0\n"
            "clockRate (MHz)     3000\n"
            "memClockRate (MHz)  0\n"
            "\n"
            "  fft    max exp  ms/iter\n"
            " 2048   39000000   1.0000\n"
            " 2304   43000000   1.2000\n"
            "-5 negative\n"
            "99999999 past the int range\n"
            " 4096   76000000   2.0000\n"
            + std::string(191, ' ') + "7000 is the tail of an overlong line\n"
            " 8192  150000000   4.0000\n");
  build(3000 * K);
  const auto t = table();
  std::vector<int> mid(t.begin() + index_of(1792 * K), t.begin() + index_of(8640 * K) + 1);
  EXPECT_EQ(mid, (std::vector<int>{1792 * K, 2048 * K, 2304 * K, 3000 * K, 4096 * K, 8192 * K,
                                   8640 * K}));
  EXPECT_EQ(t.front(), 1 * K);
  EXPECT_EQ(t.back(), 65536 * K);
  EXPECT_FALSE(dir.exists("Test GPU fft.txt.lck"));

  // A request above the last file length is not merged.
  build(9000 * K);
  EXPECT_EQ(index_of(9000 * K), g_fft_count);
}

// A hand-written file out of order or with a repeated line still gives an ascending
// table: the round-off recovery's next longer length must be longer.
TEST_F(FftLengths, FileOutOfOrderKeepsTableAscending) {
  for (const char* text : {"8\n4\n", "4096\n4096\n8192\n", "8192\n4096\n2048\n1024\n"}) {
    dir.write("Test GPU fft.txt", text);
    build(0);
    const auto t = table();
    EXPECT_TRUE(std::adjacent_find(t.begin(), t.end(), std::greater_equal<int>()) == t.end())
        << text;
  }
}

TEST_F(FftLengths, LongFileFillsTableWithoutOverflow) {
  std::string text;
  for (int k = 1; k <= 300; ++k) text += std::to_string(k) + "\n";
  dir.write("Test GPU fft.txt", text);
  build(0);
  ASSERT_EQ(g_fft_count, 256);
  EXPECT_EQ(g_ffts[253], 254 * K);
  EXPECT_EQ(g_ffts[254], 256 * K);  // built-in lengths above the file's last
  EXPECT_EQ(g_ffts[255], 288 * K);
}

TEST_F(FftLengths, ChoiceForExponent) {
  build(0);
  const struct {
    int p, request, len;
    const char* out;
  } cases[] = {
      {57885161, 0, 3136 * K, ""},
      {57885161, 3000 * K, 3136 * K,
       "The fft length 3024K is too small for exponent 57885161, increasing to 3136K\n"},
      {57885161, 4608 * K, 4320 * K,
       "The fft length 4608K is too large for exponent 57885161, decreasing to 4320K\n"},
      {100000000, 0, 5600 * K, ""},
      {74207281, 0, 4096 * K, ""},
      {74207281, 80, 4608 * K, ""},  // below the entry count: an index
      {74207281, 4608 * K, 4608 * K, ""},
  };
  for (const auto& c : cases) {
    int request = c.request;
    CaptureStdout();
    EXPECT_EQ(choose_fft_length(c.p, &request), c.len) << c.p << " " << c.request;
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(g_ffts[request], c.len);
  }
  int request = 0;
  choose_fft_length(57885161, &request);
  EXPECT_EQ(g_ffts[g_lbi], 3136 * K);
  EXPECT_EQ(g_ffts[g_ubi], 4320 * K);
}

// lo = 3149735 and hi = 4477165 for 57885161: both bounds are inclusive.
TEST_F(FftLengths, BoundsAreExact) {
  const int lens[] = {3149734, 3149735, 4477165, 4477166};
  std::copy(std::begin(lens), std::end(lens), g_ffts);
  g_fft_count = 4;
  int request = 0;
  EXPECT_EQ(choose_fft_length(57885161, &request), 3149735);
  EXPECT_EQ(g_lbi, 1);
  EXPECT_EQ(g_ubi, 2);
}

// An index that a caller stepped below 0, and a request above every table length.
TEST_F(FftLengths, RequestsOutsideTheTableStayInIt) {
  build(0);
  int request = -1;
  EXPECT_EQ(choose_fft_length(57885161, &request), 3136 * K);
  EXPECT_EQ(request, g_lbi);

  // Without an exponent (as the thread benchmark asks), bounds are still the initial ones.
  g_lbi = 0;
  g_ubi = 256;
  request = 100000 * K;
  CaptureStdout();
  EXPECT_EQ(choose_fft_length(0, &request), 65536 * K);
  EXPECT_EQ(GetCapturedStdout(),
            "The fft length 100000K is too large for exponent 0, decreasing to 65536K\n");
  EXPECT_EQ(request, g_fft_count - 1);
}

// A file of powers of two leaves exponents with no length between their bounds: the
// shortest built-in length above the minimum is taken in, never one below the minimum
// (round-off errors at the limit) or above the maximum (failed carries).
TEST_F(FftLengths, GapInTableTakesABuiltInLength) {
  dir.write("Test GPU fft.txt", "1024\n2048\n4096\n8192\n");
  const struct { int p, len; } cases[] = {
      {19735943, 1024 * K},  // the largest exponent of 1024K
      {20500019, 1152 * K},  // above it, below 2048K's smallest
      {25000009, 1344 * K},
      {76604461, 4096 * K},
      {100000007, 5600 * K},
  };
  for (const auto& c : cases) {
    build(0);
    int request = 0;
    CaptureStdout();
    EXPECT_EQ(choose_fft_length(c.p, &request), c.len) << c.p;
    EXPECT_EQ(GetCapturedStdout(), "") << c.p;
    EXPECT_EQ(g_ffts[g_lbi], c.len) << c.p;
    EXPECT_TRUE(std::is_sorted(g_ffts, g_ffts + g_fft_count)) << c.p;
    // The next pass of the test finds the same length at the same index.
    EXPECT_EQ(choose_fft_length(c.p, &request), c.len) << c.p;
  }
}

TEST_F(FftLengths, ExponentNoLengthFitsEndsWithStatus2) {
  build(0);
  int request = 0;
  EXPECT_EXIT(choose_fft_length(2000000000, &request), ExitedWithCode(2),
              "No fft length is long enough for exponent 2000000000\\.");
  // Its largest length would be the "no request" placeholder 0.
  EXPECT_EXIT(choose_fft_length(100, &request), ExitedWithCode(2),
              "No fft length is short enough for exponent 100\\.");
}

}  // namespace
