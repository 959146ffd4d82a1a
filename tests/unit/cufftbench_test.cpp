// The FFT benchmark's arithmetic: reasonable lengths, the largest exponent of a length,
// and the rule that picks the lengths to keep.
#include <gtest/gtest.h>

#include <vector>

#include "device/cufftbench.h"

namespace {

TEST(Cufftbench, ReasonableLengthsHaveNoFactorAboveSeven) {
  for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15, 16, 1000, 1008, 1024, 1029, 1050, 1080})
    EXPECT_LE(isReasonable(k), 1) << k;
  for (int k : {11, 13, 17, 22, 26, 1001, 1100, 65537}) EXPECT_GT(isReasonable(k), 1) << k;
  EXPECT_EQ(isReasonable(11 * 16 * 27), 11);
}

TEST(Cufftbench, LargestExponentOfALength) {
  struct row {
    int k;
    bool file;
    int expected;
  };
  for (const row r : {row{1, true, 22133}, row{4096, true, 75846319}, row{1, false, 22157},
                      row{4096, false, 75771383}}) {
    const int got = r.file ? max_exponent(r.k, 0.9784876919, 22366.92473079)
                           : max_exponent(r.k, 0.9782989529, 22379.9259682859);
    EXPECT_EQ(got, r.expected) << r.k << (r.file ? " file" : " fallback");
  }
}

TEST(Cufftbench, KeptLengthsBeatEveryLongerOneExceptPowerOfTwoCheckpoints) {
  struct row {
    int start;
    std::vector<float> sums;  // length start + i
    std::vector<float> kept;
  };
  const std::vector<row> rows = {
      // 1..8: the checkpoints 4, 2 and 1 stay whatever their time; 7 is slower than 8,
      // 5 slower than 6 and 3 slower than 6, so they go; 6 beats everything longer.
      {1, {9, 9, 5, 9, 3, 2, 4, 3}, {9, 9, 0, 9, 0, 2, 0, 3}},
      // The longest length always stays; an untimed length (0) never does.
      {5, {0, 1, 0, 7}, {0, 1, 0, 7}},
      // 3000..3005: c = 6 gives P = 4, below start: nothing is protected.
      {3000, {1, 5, 2, 6, 3, 4}, {1, 0, 2, 0, 3, 4}},
      // 4..8: c = 5 gives the checkpoint 4 (index 0), kept although slow.
      {4, {9, 1, 2, 3, 4}, {9, 1, 2, 3, 4}},
      // A single length is kept.
      {7, {2.5f}, {2.5f}},
  };
  for (const row& r : rows) {
    std::vector<float> s = r.sums;
    select_lengths(s, r.start);
    EXPECT_EQ(s, r.kept) << "start " << r.start;
  }
}

}  // namespace
