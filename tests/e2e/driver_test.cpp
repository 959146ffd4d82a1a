// Full tests from the command line: known primes, composites against GMP, the progress
// lines and result records in their exact form, the next-prime search and the round-off
// test at the start of a fresh test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "ll_run.h"

namespace {

const std::string version = "Quillmont v2.06beta";

// One full test of a known Mersenne prime: the summary, the record and the files it keeps.
void expect_prime(int q, int n_k) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(5000, 5000));
  const run_result r = run_qm(d, {std::to_string(q)}, quick_options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string qs = std::to_string(q);
  EXPECT_NE(r.out.find("Starting M" + qs + " fft length = " + std::to_string(n_k) + "K\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nM\\( " + qs + " \\)P, n = " + std::to_string(n_k) + "K, " + version +
                        ", estimated total time = \\d+:\\d\\d\n\n\n\n$")))
      << r.out;
  EXPECT_TRUE(std::regex_match(d.read("results.txt"),
                               std::regex("M\\( " + qs + " \\)P, offset = \\d+, n = " +
                                          std::to_string(n_k) + "K, " + version + "\n")))
      << d.read("results.txt");
  // A prime keeps its last checkpoint.
  EXPECT_TRUE(d.exists("c" + qs));
}

class KnownPrime : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(KnownPrime, FullTestSaysPrime) { expect_prime(GetParam().first, GetParam().second); }

INSTANTIATE_TEST_SUITE_P(Small, KnownPrime,
                         ::testing::Values(std::pair{9941, 1}, std::pair{11213, 1},
                                           std::pair{19937, 1}, std::pair{21701, 1},
                                           std::pair{23209, 2}));

TEST(KnownPrimeSlow, SlowFullTestOf44497SaysPrime) { expect_prime(44497, 4); }

// Composites: the final residue, every progress line's residue and the record against GMP.
class Composite : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(Composite, FullTestGivesTheResidueOfGmp) {
  const auto [q, n_k] = GetParam();
  const std::string qs = std::to_string(q);
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 10000));
  const run_result r = run_qm(d, {qs}, quick_options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "") << r.err;

  // The oracle's residues after every 2000th iteration and at the end.
  std::vector<std::string> at_reports;
  big s(4);
  const big m = mersenne(q);
  for (int j = 1; j <= q - 2; ++j) {
    ll_step(s, q, m);
    if (j % 2000 == 0 && j != q - 2) at_reports.push_back(hex64(low64(s)));
  }
  const uint64_t final_residue = low64(s);

  const std::string summary = composite_summary(q, n_k, final_residue);
  const size_t at = r.out.find(summary);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_match(r.out.substr(at + summary.size()), std::regex("\\d+:\\d\\d\n\n\n\n")))
      << r.out.substr(at);
  const std::string record = d.read("results.txt");
  EXPECT_TRUE(std::regex_match(record, std::regex("M\\( " + qs + " \\)C, " + hex64(final_residue) +
                                                  ", offset = \\d+, n = " + std::to_string(n_k) +
                                                  "K, " + version + "\n")))
      << record;

  // A line every 2000 iterations, none for the last one, each with the oracle's residue.
  const std::regex line("Iteration (\\d+) / " + qs + ", (0x[0-9a-f]{16}), " +
                        std::to_string(n_k) + "K, " + version +
                        ", error = 0\\.\\d{5}, real: \\d+:\\d\\d, \\d+\\.\\d{4} ms/iter, ETA: "
                        "\\d+:\\d\\d, +\\d+\\.\\d\\d%\n");
  size_t lines = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
    ASSERT_LT(lines, at_reports.size());
    EXPECT_EQ(std::stoi((*it)[1]), 2000 * static_cast<int>(lines + 1));
    EXPECT_EQ((*it)[2].str(), at_reports[lines]) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, at_reports.size());
  // A composite leaves no checkpoint behind.
  EXPECT_FALSE(d.exists("c" + qs));
  EXPECT_FALSE(d.exists("t" + qs));
}

INSTANTIATE_TEST_SUITE_P(PrimeExponents, Composite,
                         ::testing::Values(std::pair{7507, 1}, std::pair{12007, 1},
                                           std::pair{30011, 2}));
INSTANTIATE_TEST_SUITE_P(SlowPrimeExponents, Composite, ::testing::Values(std::pair{49999, 4}));

TEST(SingleExponent, EvenExponentGoesToTheNextPrime) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(10000, 10000));
  const run_result r = run_qm(d, {"20000"}, quick_options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err,
            "Warning: exponent is not prime!\nUsing 20011 instead.\n");
  EXPECT_NE(r.out.find("Starting M20011 fft length = 1K\n"), std::string::npos);
  EXPECT_NE(r.out.find(composite_summary(20011, 1, ll_residue(20011))), std::string::npos) << r.out;
}

TEST(SingleExponent, RefusedExponentsEndWithStatusTwo) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(10000, 10000));
  for (const char* q : {"7499", "100"}) {
    const run_result r = run_qm(d, {q}, quick_options());
    EXPECT_EQ(r.status, 2) << q;
    EXPECT_EQ(r.err, "Warning: exponents < 7500 are not supported!\n") << q;
    EXPECT_EQ(r.out.find("Starting"), std::string::npos);
  }
  EXPECT_FALSE(d.exists("results.txt"));
}

TEST(RoundOffTest, PassingTestCountsAsTheFirstThousandIterations) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000, 1));
  const run_result r = run_qm(d, {"9941"}, quick_options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string expected =
      "Starting M9941 fft length = 1K\n"
      "Running careful round off test for 1000 iterations.\n"
      "If average error > 0.25, or maximum error > 0.35,\n"
      "the test will restart with a longer FFT.\n";
  const size_t at = r.out.find(expected);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string rest = r.out.substr(at + expected.size());
  for (int i = 100; i <= 900; i += 100) {
    const std::regex progress("Iteration  " + std::to_string(i) +
                              ", average error = 0\\.\\d{5}, max error = 0\\.\\d{5}\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, progress, std::regex_constants::match_continuous))
        << rest;
    rest = m.suffix();
  }
  EXPECT_TRUE(std::regex_search(
      rest,
      std::regex("^Iteration 1000, average error = 0\\.\\d{5} <= 0\\.25 \\(max error = "
                 "0\\.\\d{5}\\), continuing test\\.\nIteration 2000 / 9941, " +
                 hex64(low64(ll_term(9941, 2000))) + ", ")))
      << rest;
  EXPECT_NE(r.out.find("M( 9941 )P, n = 1K"), std::string::npos);
}

// A test's times come from a clock that setting the wall clock does not move: under a wall
// clock that runs an hour a second (one set forward again and again), a test of a second
// still reports seconds, in its progress lines and its total, not hours.
TEST(Timing, WallClockJumpsStayOutOfTheTimes) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (access(lib.c_str(), R_OK) != 0) GTEST_SKIP() << "needs libfaketime (Debian faketime)";
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(5000, 5000));
  const run_result r = run_qm(d, {"23209"},
                              quick_options({"LD_PRELOAD=" + lib, "FAKETIME=+0 x3600",
                                             "FAKETIME_DONT_FAKE_MONOTONIC=1"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("estimated total time = 0:\\d\\d\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("real: 0:\\d\\d,"))) << r.out;
  EXPECT_FALSE(std::regex_search(r.out, std::regex("real: (\\d+:\\d\\d:\\d\\d|[1-9]\\d*:\\d\\d),")))
      << r.out;
}

}  // namespace
