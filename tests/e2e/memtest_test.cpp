// The memory test as users run it, with a progress line every few copies
// (QM_MEMTEST_COPIES) so that a run fits the suite, and a memory fault injected through the
// host stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

// -memtest with args, after the options in `before`.
run_result memtest(const temp_dir& d, std::vector<std::string> args, const std::string& fault = "",
                   std::vector<std::string> before = {}) {
  run_options o;
  o.env = {"OMP_NUM_THREADS=2", "QM_MEMTEST_COPIES=10"};
  if (!fault.empty()) o.env.push_back("QM_FAULT=" + fault);
  before.push_back("-memtest");
  args.insert(args.begin(), before.begin(), before.end());
  return run_qm(d, args, o);
}

struct progress {
  int position, type, iteration, errors;
  double percent;
};

std::vector<progress> progress_lines(const std::string& out) {
  std::vector<progress> p;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    progress x{};
    if (std::sscanf(l.c_str(),
                    "Position %d, Data Type %d, Iteration %d, Errors: %d, completed %lf%%, Read ",
                    &x.position, &x.type, &x.iteration, &x.errors, &x.percent) == 5) {
      EXPECT_NE(l.find("GB/s, Write "), std::string::npos) << l;
      EXPECT_NE(l.find("GB/s, ETA "), std::string::npos) << l;
      EXPECT_EQ(l.back(), ')') << l;
      p.push_back(x);
    }
  }
  return p;
}

TEST(Memtest, TwoBlocksOnePassMakeTenReportsAndNoErrors) {
  temp_dir d;
  const run_result r = memtest(d, {"2", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\nCUDA reports "), 0u) << r.out;
  EXPECT_NE(r.out.find("M GPU memory free.\n\nInitializing memory test using 50MB of memory on "
                       "device 0...\nBeginning test.\n\n"),
            std::string::npos)
      << r.out;
  const std::vector<progress> p = progress_lines(r.out);
  ASSERT_EQ(p.size(), 10u) << r.out;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(p[i].position, i / 5);
    EXPECT_EQ(p[i].type, i % 5);
    EXPECT_EQ(p[i].iteration, 100000 * (i + 1));
    EXPECT_EQ(p[i].errors, 0);
    EXPECT_DOUBLE_EQ(p[i].percent, 10.0 * (i + 1));
  }
  const std::string tail = "Test complete. Total errors: 0.\n";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(Memtest, AnInjectedMemoryFaultIsCounted) {
  temp_dir d;
  // Copy 15 is the fifth of the second data type: three elements of its copy are wrong.
  const run_result r = memtest(d, {"2", "1"}, "mem=15:3");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<progress> p = progress_lines(r.out);
  ASSERT_EQ(p.size(), 10u);
  EXPECT_EQ(p[0].errors, 0);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(p[i].errors, 3) << i;  // a running total
  EXPECT_NE(r.out.find("Test complete. Total errors: 3.\n"), std::string::npos);

  // One block is copied onto itself: a wrong write is a wrong read too, so it is not seen.
  const run_result one = memtest(d, {"1", "1"}, "mem=3:3");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(progress_lines(one.out).size(), 5u);
  EXPECT_NE(one.out.find("Test complete. Total errors: 0.\n"), std::string::npos);
}

// A copy or compare the device did not run counts no errors: the test ends at the next
// read of the counter, with the fault reported once, instead of a clean total.
TEST(Memtest, AFailedLaunchEndsTheTest) {
  temp_dir d;
  const run_result r = memtest(d, {"2", "1"}, "launch=30");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out.find("Test complete."), std::string::npos) << r.out;
  const std::string report = "cudaSafeCall() Runtime API error 719: unspecified launch failure.\n";
  EXPECT_EQ(r.err.find(report), r.err.rfind(report)) << r.err;
  EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
}

// Thread counts from the command line are corrected as for a test; a squaring count of 0
// once divided by zero.
TEST(Memtest, ThreadCountsAreCorrectedBeforeTheFirstLaunch) {
  temp_dir d;
  const run_result r = memtest(d, {"1", "1"}, "", {"-threads", "0", "128"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Increasing threads[0] to 32\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Test complete. Total errors: 0."), std::string::npos) << r.out;
}

TEST(Memtest, SizeBelowOneIsRefused) {
  temp_dir d;
  const run_result r = memtest(d, {"0", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("The memory test needs a size of at least 1 block, not 0.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("CUDA reports"), std::string::npos);
}

}  // namespace
