// The residue self-test as users run it, on the first entries of each list
// (QM_SELFTEST_COUNT), with the restart on a longer length and its bound.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/run.h"

namespace {

run_result selftest(const temp_dir& d, const std::string& list, int count,
                    const std::string& fault = "", const std::string& transform = "") {
  run_options o;
  o.env = {"QM_SELFTEST_COUNT=" + std::to_string(count), "OMP_NUM_THREADS=1"};
  if (!fault.empty()) o.env.push_back("QM_FAULT=" + fault);
  if (!transform.empty()) o.env.push_back("QM_HOST_TRANSFORM=" + transform);
  std::vector<std::string> args = {"-r"};
  if (!list.empty()) args.push_back(list);
  return run_qm(d, args, o);
}

// Standard error carries the INI file's warnings too; the verdict is its last line.
bool no_verdict(const std::string& err) { return err.find("Error: There") == std::string::npos; }
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(Selftest, ShortListPassesOnBothHostTransforms) {
  // The four-step transform at every length it takes (4K, 8K and 16K here), and the
  // reference whole-length transform.
  temp_dir d;
  d.write("Quillmont.ini", "RoundoffTest=0\n");
  for (const char* transform : {"four-step", "fftw"}) {
    const run_result r = selftest(d, "", 3, "", transform);
    EXPECT_EQ(r.status, 0) << transform;
    EXPECT_TRUE(no_verdict(r.err)) << transform << r.err;
    EXPECT_EQ(count_of(r.out, " ms/iter\nThis residue is correct.\n\n"), 3u) << transform << r.out;
  }
}

TEST(Selftest, FirstEntriesOfBothListsPass) {
  temp_dir d;
  d.write("Quillmont.ini", "RoundoffTest=0\n");
  const run_result longer = selftest(d, "1", 2);
  EXPECT_EQ(longer.status, 0);
  EXPECT_TRUE(no_verdict(longer.err)) << longer.err;
  EXPECT_NE(longer.out.find("Starting self test M22133 fft length = 1K\n"
                            "Iteration 10000 / 22133, 0xb3ed67a5d4be2a9f, 1K, Quillmont v2.06beta, error = "),
            std::string::npos)
      << longer.out;
  EXPECT_NE(longer.out.find("Starting self test M43633 fft length = 2K\n"
                            "Iteration 10000 / 43633, 0xa3f3e669e061bfbe, 2K, "),
            std::string::npos)
      << longer.out;
  EXPECT_EQ(count_of(longer.out, " ms/iter\nThis residue is correct.\n\n"), 2u) << longer.out;

  // "-r" alone is the short list; the round-off test runs before it when asked for, and
  // the result line is the same.
  d.write("Quillmont.ini", "RoundoffTest=1\n");
  const run_result shorter = selftest(d, "", 1);
  EXPECT_EQ(shorter.status, 0);
  EXPECT_TRUE(no_verdict(shorter.err)) << shorter.err;
  EXPECT_NE(shorter.out.find("Running careful round off test for 1000 iterations.\n"),
            std::string::npos);
  EXPECT_NE(shorter.out.find("Iteration 10000 / 86243, 0x23992ccd735a03d9, 4K, "),
            std::string::npos)
      << shorter.out;
  EXPECT_EQ(count_of(shorter.out, "This residue is correct."), 1u);
  EXPECT_FALSE(d.exists("c86243"));
  EXPECT_FALSE(d.exists("t86243"));
}

TEST(Selftest, LargeErrorRestartsOnTheNextLengthAndGivesUpAtTheLongest) {
  temp_dir d;
  d.write("Quillmont.ini", "RoundoffTest=0\n");
  // One large error read: the same exponent again on 2K, which passes.
  const run_result once = selftest(d, "1", 1, "err=2000:0.45");
  EXPECT_EQ(once.status, 0);
  EXPECT_TRUE(no_verdict(once.err)) << once.err;
  const size_t first = once.out.find("Starting self test M22133 fft length = 1K\n");
  const size_t second = once.out.find("Starting self test M22133 fft length = 2K\n"
                                      "Iteration 10000 / 22133, 0xb3ed67a5d4be2a9f, 2K, ");
  EXPECT_NE(first, std::string::npos) << once.out;
  EXPECT_NE(second, std::string::npos) << once.out;
  EXPECT_LT(first, second);
  EXPECT_EQ(once.out.find("Iteration 10000 / 22133, 0xb3ed67a5d4be2a9f, 1K"), std::string::npos);
  EXPECT_NE(once.out.find("This residue is correct."), std::string::npos);
  // An error read that is not a number is as large.
  const run_result nan = selftest(d, "1", 1, "err=2000:nan");
  EXPECT_NE(nan.out.find("Starting self test M22133 fft length = 2K\n"), std::string::npos)
      << nan.out;

  // Errors that never go away: 1K, then 2K (the longest for 22133) three times.
  const run_result always = selftest(d, "1", 1, "err=2000:0.45:100");
  EXPECT_EQ(always.status, 0);
  EXPECT_EQ(count_of(always.out, "Starting self test M22133 fft length = 1K\n"), 1u);
  EXPECT_EQ(count_of(always.out, "Starting self test M22133 fft length = 2K\n"), 3u);
  EXPECT_NE(always.out.find("The error of M22133 stays too large at its longest fft length, "
                            "giving up after 3 attempts.\n\n"),
            std::string::npos)
      << always.out;
  EXPECT_TRUE(ends_with(always.err, "\nError: There was a bad selftest!\n")) << always.err;
}

// The round-off test that fails at the longest length is one bad exponent, not the end of
// the self-test: four failures at iteration 500 are 1K and three attempts at 2K of M22133.
TEST(Selftest, RoundOffTestFailingAtTheLongestLengthCountsAsBadAndTheListGoesOn) {
  temp_dir d;
  d.write("Quillmont.ini", "RoundoffTest=1\n");
  const run_result r = selftest(d, "1", 2, "err=500:0.4:4");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Something is wrong!"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "Starting self test M22133 fft length = 1K\n"), 1u);
  EXPECT_EQ(count_of(r.out, "Starting self test M22133 fft length = 2K\n"), 3u) << r.out;
  EXPECT_EQ(count_of(r.out, "Iteration = 499 < 1000 && err = 0.40000 > 0.35, increasing n from 2K\n"),
            3u);
  const size_t given_up = r.out.find("The error of M22133 stays too large at its longest fft "
                                     "length, giving up after 3 attempts.\n\n");
  EXPECT_NE(given_up, std::string::npos) << r.out;
  EXPECT_GT(r.out.find("Starting self test M43633 fft length = 2K\n"), given_up);
  EXPECT_NE(r.out.find("Iteration 10000 / 43633, 0xa3f3e669e061bfbe, 2K, "), std::string::npos);
  EXPECT_EQ(count_of(r.out, "This residue is correct."), 1u);
  EXPECT_TRUE(ends_with(r.err, "\nError: There was a bad selftest!\n")) << r.err;
}

// A device failure during the self-test resets the device and starts the exponent again,
// as a test does, up to three times; then it is a bad exponent and the list goes on.
struct device_case {
  const char* name;
  int roundoff;
  const char* fault;
  int restarts;  // "Resetting device and starting M22133 again."
  bool given_up;
};

void PrintTo(const device_case& c, std::ostream* os) { *os << c.name; }

class SelftestDevice : public ::testing::TestWithParam<device_case> {};

TEST_P(SelftestDevice, ResetsAndStartsTheExponentAgain) {
  const device_case& c = GetParam();
  temp_dir d;
  d.write("Quillmont.ini", "RoundoffTest=" + std::to_string(c.roundoff) + "\n");
  const run_result r = selftest(d, "1", 2, c.fault);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "Resetting device and starting M22133 again.\n\n"),
            static_cast<size_t>(c.restarts))
      << r.out;
  EXPECT_EQ(count_of(r.out, "Starting self test M22133 fft length = 1K\n"),
            static_cast<size_t>(c.restarts + 1));
  const bool given_up = r.out.find("Resetting device. The device failed 3 times on M22133, "
                                   "giving up on it.\n\n") != std::string::npos;
  EXPECT_EQ(given_up, c.given_up) << r.out;
  EXPECT_EQ(count_of(r.out, "Iteration 10000 / 22133, 0xb3ed67a5d4be2a9f, 1K, "), c.given_up ? 0u : 1u);
  EXPECT_NE(r.out.find("Iteration 10000 / 43633, 0xa3f3e669e061bfbe, 2K, "), std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(r.out, "This residue is correct."), c.given_up ? 1u : 2u);
  if (c.given_up)
    EXPECT_TRUE(ends_with(r.err, "\nError: There was a bad selftest!\n")) << r.err;
  else
    EXPECT_TRUE(no_verdict(r.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SelftestDevice,
    ::testing::Values(
        // The 5th read-back is the error of iteration 500.
        device_case{"FailedErrorReadBack", 0, "copy=5", 1, false},
        // The 101st is the digits after the error of iteration 10000.
        device_case{"FailedDigitReadBack", 0, "copy=101", 1, false},
        device_case{"FailedReadBackInTheRoundOffTest", 1, "copy=500", 1, false},
        // Launch 2, the first squaring, fails after the first two resets too.
        device_case{"FailingAfterEveryReset", 0, "launch=2:3", 2, true}),
    [](const ::testing::TestParamInfo<device_case>& i) { return std::string(i.param.name); });

}  // namespace
