// Digit vectors, packed residues and 64-bit residues against GMP.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/layout.h"
#include "residue/digits.h"
#include "support/oracle.h"

namespace {

// g_size1 for (q, n) from the digit boundaries ceil(q*j/n); restored on destruction.
struct layout {
  // Each digit is q/n or q/n + 1 bits wide, and bit j of the table, bit j % 32 of word j / 32,
  // marks the wider kind. For q = 127 and n = 8 the digits start at 0, 16, 32, 48, 64, 80, 96 and
  // 112. Digits 0 to 6 then have 16 bits and digit 7 has 15, so the table is 0x7F.
  int q, n;
  std::vector<unsigned> words;
  // Initialised before the constructor body replaces g_size1, so it holds the earlier table.
  unsigned* saved = g_size1;
  layout(int q_, int n_) : q(q_), n(n_), words(static_cast<size_t>(n_ / 32 + 1), 0u) {
    for (int j = 0; j < n; ++j)
      if (start(j + 1) - start(j) == q / n + 1) words[j / 32] |= 1u << (j % 32);
    // The global only borrows the vector's buffer: the layout has to stay alive for as long as the
    // table is used.
    g_size1 = words.data();
  }
  ~layout() { g_size1 = saved; }
  // Adding n - 1 makes the division round up, with start(0) = 0 and start(n) = q. The product is
  // widened first so that q*j cannot overflow an int.
  long long start(int j) const { return (static_cast<long long>(q) * j + n - 1) / n; }
  int width(int j) const { return static_cast<int>(start(j + 1) - start(j)); }
  int words_needed() const { return (q + 31) / 32; }
};

std::vector<unsigned> to_words(const mpz_t x, int count) {
  std::vector<unsigned> w(static_cast<size_t>(count) + 1, 0xDEADBEEFu);  // +1: a sentinel
  size_t used = 0;
  // mpz_export writes no leading zero words, and nothing at all for 0, so the words it skips must
  // already be zero.
  std::fill(w.begin(), w.end() - 1, 0u);
  mpz_export(w.data(), &used, -1, sizeof(unsigned), 0, 0, x);
  return w;
}

big random_below_mersenne(int q, gmp_randstate_t rs) {
  big x;
  // The bound is exclusive, so 2^q - 1, a second form of zero, is never drawn.
  mpz_urandomm(x, rs, mersenne(q));
  return x;
}

// R = X * 2^-offset mod 2^q - 1, low 64 bits.
uint64_t expected_residue(const mpz_t x, int q, int offset) {
  // 2^q is 1 modulo 2^q - 1, so dividing by 2^offset is a left rotation by q - offset: 124 for q =
  // 127 and offset 3. The outer remainder turns the full turn at offset 0 into no rotation.
  return low64(rotate_left(x, q, (q - offset) % q));
}

struct shape {
  int q, n;
};
// In none of these does n divide q, so each shape mixes both digit widths.
constexpr shape kShapes[] = {{127, 8}, {521, 32}, {9941, 1024}, {86243, 4096}, {100003, 8192}};

class Digits : public testing::TestWithParam<shape> {
 protected:
  void SetUp() override {
    gmp_randinit_mt(rs);
    // Seeding from q makes each shape's residues repeatable.
    gmp_randseed_ui(rs, static_cast<unsigned long>(GetParam().q));
  }
  void TearDown() override { gmp_randclear(rs); }
  gmp_randstate_t rs;
};

// One vector goes through all the forms in place: unpacked, balanced, standard again, then packed.
// The value is checked against GMP before and after balancing, so an error cannot hide behind an
// opposite one in the way back.
TEST_P(Digits, RoundTripThroughBalancedDigitsKeepsTheWordsAndTheValue) {
  const auto [q, n] = GetParam();
  layout lay(q, n);
  for (int trial = 0; trial < 4; ++trial) {
    const big x = random_below_mersenne(q, rs);
    const std::vector<unsigned> words = to_words(x, lay.words_needed());
    std::vector<int> d(static_cast<size_t>(n));

    unpack_bits(d.data(), words.data(), q, n);
    for (int j = 0; j < n; ++j) {
      ASSERT_GE(d[j], 0) << j;
      ASSERT_LT(d[j], 1 << lay.width(j)) << j;
    }
    EXPECT_EQ(mpz_cmp(value_of_digits(d, q), x), 0);

    balance_digits(d.data(), q, n);
    for (int j = 0; j < n; ++j) {
      const int half = 1 << (lay.width(j) - 1);
      ASSERT_GE(d[j], -half) << j;
      // Digit 0 gets one more value at the top, room for a carry that leaves the last digit and
      // wraps round to it. With 16 bits it may reach 32768, where another digit stops at 32767.
      ASSERT_LE(d[j], j == 0 ? half : half - 1) << j;
    }
    EXPECT_EQ(mpz_cmp(value_of_digits(d, q), x), 0);

    EXPECT_EQ(standardize_digits(d.data(), q, n), 0);
    // Filled with the marker instead of zeros, so a word that pack_bits leaves out shows up as
    // well.
    std::vector<unsigned> back(words.size(), 0xDEADBEEFu);
    pack_bits(d.data(), back.data(), q, n);
    for (int w = 0; w < lay.words_needed(); ++w) ASSERT_EQ(back[w], words[w]) << w;
    EXPECT_EQ(back.back(), 0xDEADBEEFu) << "wrote past the bit string";
  }
}

TEST_P(Digits, ResidueReadsTheValueRotatedRightByTheOffset) {
  const auto [q, n] = GetParam();
  layout lay(q, n);
  const big x = random_below_mersenne(q, rs);
  std::vector<int> standard(static_cast<size_t>(n));
  const std::vector<unsigned> words = to_words(x, lay.words_needed());
  unpack_bits(standard.data(), words.data(), q, n);
  // Balancing works in place, so the standard digits are kept in a vector of their own.
  std::vector<int> balanced = standard;
  balance_digits(balanced.data(), q, n);

  std::mt19937 gen(static_cast<unsigned>(q));
  const int mid = n / 2;
  // The middle pair reads from an exact digit boundary and from 3 bits into that digit, bits 64
  // and 67 for q = 127. At q - 2 and q - 1 the 64 bits run over the top and go on from bit 0.
  std::vector<int> offsets = {0, 1, static_cast<int>(lay.start(mid)),
                              static_cast<int>(lay.start(mid)) + 3, q - 2, q - 1};
  for (int i = 0; i < 6; ++i) offsets.push_back(static_cast<int>(gen() % q));
  for (int offset : offsets) {
    const uint64_t want = expected_residue(x, q, offset);
    EXPECT_EQ(find_residue(standard.data(), q, n, offset), want) << "offset " << offset;
    EXPECT_EQ(find_residue(balanced.data(), q, n, offset), want) << "offset " << offset;
    EXPECT_EQ(check_illegal_residue(balanced.data(), q, n, offset), want) << offset;
  }
}

// The device leaves digits slightly outside their balanced range; the value is still
// what the digits say.
TEST_P(Digits, ResidueTakesDigitsSlightlyOutsideTheirRange) {
  const auto [q, n] = GetParam();
  layout lay(q, n);
  const big x = random_below_mersenne(q, rs);
  std::vector<int> d(static_cast<size_t>(n));
  // The temporary word vector lives until the end of the full call, so its pointer stays valid for
  // unpack_bits.
  unpack_bits(d.data(), to_words(x, lay.words_needed()).data(), q, n);
  balance_digits(d.data(), q, n);
  std::mt19937 gen(7);
  for (int j = 1; j < n; j += 3) {
    const int half = 1 << (lay.width(j) - 1);
    // Either choice is two steps out of range: a 10-bit digit gets 513 where 511 is the top, or
    // -514 where -512 is the bottom.
    d[j] = (gen() & 1) ? half + 1 : -half - 2;
  }
  // The changed digits no longer add up to x, so the expected value is taken from them afresh.
  const big v = value_of_digits(d, q);
  for (int offset : {0, q / 3, q - 1})
    EXPECT_EQ(find_residue(d.data(), q, n, offset), expected_residue(v, q, offset)) << offset;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Digits, testing::ValuesIn(kShapes), [](const auto& info) {
  return std::string("q") + std::to_string(info.param.q) + "n" + std::to_string(info.param.n);
});

TEST(DigitsEdge, AllZeroDigitsStayZeroAndGiveResidueZero) {
  layout lay(9941, 1024);
  std::vector<int> d(1024, 0);
  // The result 1 marks the all-zero vector; the non-zero residues of the round trip give 0.
  EXPECT_EQ(standardize_digits(d.data(), 9941, 1024), 1);
  EXPECT_EQ(d, std::vector<int>(1024, 0));
  EXPECT_EQ(find_residue(d.data(), 9941, 1024, 4321), 0u);
  EXPECT_EQ(check_illegal_residue(d.data(), 9941, 1024, 4321), 0u);
}

TEST(DigitsEdge, NegativeTopDigitStandardisesToValuePlusMersenne) {
  const int q = 9941, n = 1024;
  layout lay(q, n);
  // -1 becomes 2^q - 2: every digit at its maximum, digit 0 one below.
  std::vector<int> d(n, 0);
  d[0] = -1;
  standardize_digits(d.data(), q, n);
  // Digits here have 9 or 10 bits, so the maxima are 511 and 1023, and digit 0, with 10 bits, ends
  // at 1022.
  for (int j = 0; j < n; ++j)
    ASSERT_EQ(d[j], (1 << lay.width(j)) - 1 - (j == 0 ? 1 : 0)) << j;

  // A mixed-sign vector whose top non-zero digit is negative.
  std::vector<int> v(n, 0);
  v[3] = 100;
  v[500] = -17;
  // The top non-zero digit outweighs all those below it, so the whole value is negative, and the
  // borrow has to cross the zero digits above 700 and wrap round.
  v[700] = -5;
  big want = value_of_digits(v, q);  // already reduced into [0, 2^q - 1)
  standardize_digits(v.data(), q, n);
  for (int j = 0; j < n; ++j) ASSERT_GE(v[j], 0);
  std::vector<unsigned> packed((q + 31) / 32);
  pack_bits(v.data(), packed.data(), q, n);
  big got;
  mpz_import(got, packed.size(), -1, sizeof(unsigned), 0, 0, packed.data());
  EXPECT_EQ(mpz_cmp(got, want), 0);
}

// With q a multiple of 32 the bit string fills its words exactly: nothing may be written
// after them (in a checkpoint record that word is the exponent).
TEST(DigitsEdge, PackingAWholeNumberOfWordsWritesNoExtraWord) {
  // 64 / 4 is exactly 16, so every digit has 16 bits and no bit of the table is set. Digit 1 lands
  // above digit 0, which gives 0xBEEF1234.
  layout lay(64, 4);
  const int d[4] = {0x1234, 0xBEEF, 0x0F0F, 0x8001};
  unsigned packed[3] = {0, 0, 64};
  pack_bits(d, packed, 64, 4);
  EXPECT_EQ(packed[0], 0xBEEF1234u);
  EXPECT_EQ(packed[1], 0x80010F0Fu);
  EXPECT_EQ(packed[2], 64u);
}

TEST(DigitsEdge, PrintbitsTextsForResultsFileAndProgressLine) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStdout();
  printbits(0x0123456789abcdefULL, 100003, 4096, 17, f, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "M( 100003 )C, 0x0123456789abcdef, 4K, Quillmont v2.06beta");
  // A stream open for update needs a repositioning between writing and reading.
  std::rewind(f);
  char buf[256] = {};
  const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, got),
            "M( 100003 )C, 0x0123456789abcdef, offset = 17, n = 4K, Quillmont v2.06beta");

  testing::internal::CaptureStdout();
  // Without a file only the progress text is made; the small residue is still padded to 16 hex
  // digits.
  printbits(0xabcULL, 100003, 8192, 17, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "/ 100003, 0x0000000000000abc, 8K, Quillmont v2.06beta");
}

}  // namespace
