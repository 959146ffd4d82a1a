// The thread benchmark as users run it: the search with each mode bit, the thread file it
// appends to, the per-kernel breakdown, the transform loop and the refusals.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

run_result threadbench(const temp_dir& d, std::vector<std::string> args, double timeout = 120) {
  run_options o;
  o.env = {"OMP_NUM_THREADS=1"};
  o.timeout_s = timeout;
  args.insert(args.begin(), "-threadbench");
  return run_qm(d, args, o);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct timing {
  int k, square, splice;
};

// The "fft = %dK, <what> time = ... ms, square: %4d, splice: %4d" lines of one kind.
std::vector<timing> timings(const std::string& out, const char* what) {
  std::vector<timing> t;
  const std::string format = std::string("fft = %dK, ") + what + " time = %*f ms, square: %d, splice: %d";
  for (const std::string& l : lines_of(out)) {
    timing x{};
    if (std::sscanf(l.c_str(), format.c_str(), &x.k, &x.square, &x.splice) == 3) t.push_back(x);
  }
  return t;
}

// The squaring counts of k's squaring search: its lines come first, all with one splice
// count; the splice search that follows starts at 32.
std::vector<int> squares_of(const std::vector<timing>& t, int k, int splice) {
  std::vector<int> s;
  for (const timing& x : t) {
    if (x.k != k) continue;
    if (x.splice != splice) break;
    s.push_back(x.square);
  }
  return s;
}

std::string thread_file(const temp_dir& d) {
  if (DIR* dir = opendir(d.path.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string n = e->d_name;
      if (n.size() > 12 && n.compare(n.size() - 12, 12, " threads.txt") == 0) {
        closedir(dir);
        return n;
      }
    }
    closedir(dir);
  }
  return "";
}

TEST(Threadbench, SearchTriesEveryFittingCountAndAppendsTheWinners) {
  temp_dir d;
  const run_result r = threadbench(d, {"1", "2", "1", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Thread bench, testing various thread sizes for ffts 1K to 2K, doing 1 passes.\n"),
            std::string::npos);
  const std::vector<timing> ave = timings(r.out, "ave");
  // 1K: 4 x threads must divide 1024, so 32 ... 256; the splice search tries all six.
  EXPECT_EQ(squares_of(ave, 1, 128), (std::vector<int>{32, 64, 128, 256}));
  const std::vector<timing> best = timings(r.out, "min");
  ASSERT_EQ(best.size(), 2u);
  int splices = 0;
  for (const timing& x : ave)
    if (x.k == 1 && x.square == best[0].square) ++splices;
  EXPECT_GE(splices, 6);
  EXPECT_NE(r.out.find("\n\nfft = 2K"), std::string::npos) << "a blank line after each length";

  // Each winner is appended as "%5d %4d %4d %10.5f"; a second run appends again.
  ASSERT_EQ(threadbench(d, {"2", "2", "1", "8"}).status, 0);
  const std::vector<std::string> lines = lines_of(d.read(thread_file(d)));
  ASSERT_EQ(lines.size(), 3u);
  const int ks[] = {1, 2, 2};
  for (size_t i = 0; i < lines.size(); ++i) {
    int k, ts, tp;
    double ms;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d %d %d %lf", &k, &ts, &tp, &ms), 4) << lines[i];
    char again[64];
    std::snprintf(again, sizeof again, "%5d %4d %4d %10.5f", k, ts, tp, ms);
    EXPECT_EQ(lines[i], again);
    EXPECT_EQ(k, ks[i]);
    if (i < 2) {
      EXPECT_EQ(ts, best[i].square);
      EXPECT_EQ(tp, best[i].splice);
    }
  }
}

// Lines that meet a full disk are cut off again, so that no later test takes a count cut
// short and the next run's first line starts a line of its own.
TEST(Threadbench, LinesThatCannotBeWrittenWholeAreCutOff) {
  temp_dir d;
  ASSERT_EQ(threadbench(d, {"1", "1", "1", "8"}).status, 0);
  const std::string name = thread_file(d);
  ASSERT_FALSE(name.empty());
  // 1011 bytes: the next line of 27 bytes meets a limit of 1024 (2 blocks of 512) in its
  // splice count.
  const std::string first = d.read(name);
  const std::string kept = first + "#" + std::string(1011 - 2 - first.size(), 'x') + "\n";
  d.write(name, kept);
  run_options o;
  o.env = {"OMP_NUM_THREADS=1"};
  const run_result full = run_program(
      "/bin/sh", {"-c", std::string("ulimit -f 2; exec ") + QM_BINARY + " -threadbench 2 2 1 8"},
      d.path, o);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.err.find("Cannot write " + name + ": File too large\n"), std::string::npos)
      << full.err;
  EXPECT_EQ(d.read(name), kept);
}

TEST(Threadbench, ModeBitsLimitTheSearch) {
  temp_dir d;
  // 8K on a 1024-thread device: mode 6 leaves out 32 and 1024 for the squaring kernel.
  const run_result r = threadbench(d, {"8", "8", "1", "6"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Thread bench, testing various thread sizes for fft 8K, doing 1 passes.\n"),
            std::string::npos);
  EXPECT_EQ(squares_of(timings(r.out, "ave"), 8, 128), (std::vector<int>{64, 128, 256, 512}));

  // Every reasonable K value, or with bit 0 the table's lengths (9K merged in as the start).
  struct row {
    const char* mode;
    std::vector<int> lengths;
  };
  for (const row& m : {row{"8", {9, 10, 12, 14, 15, 16}}, row{"9", {9, 10, 14, 16}}}) {
    const run_result q = threadbench(d, {"9", "16", "1", m.mode});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(timings(q.out, "ave").empty()) << "quiet";
    EXPECT_EQ(q.out.find("\n\n", 1), std::string::npos) << q.out;
    std::vector<int> lengths;
    for (const timing& t : timings(q.out, "min")) lengths.push_back(t.k);
    EXPECT_EQ(lengths, m.lengths) << "mode " << m.mode;
  }
}

TEST(Threadbench, BreakdownUsesTheLastThreadLineAndItsSharesAddUp) {
  temp_dir d;
  const run_result first = threadbench(d, {"4", "4", "1", "8"});
  ASSERT_EQ(first.status, 0);
  const std::string name = thread_file(d);
  ASSERT_FALSE(name.empty());
  d.write(name, d.read(name) + "    4   64   32    1.00000\n");

  const run_result r = threadbench(d, {"0", "4", "1", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Using threads: square 64, splice 32.\n"), std::string::npos) << r.out;
  const char* formats[] = {"Total time: %lf, %lf, %lf", "RCB Kernel: %lf, %lf, %lf",
                           "Splice Kernel: %lf, %lf, %lf", "Mult Kernel: %lf, %lf, %lf",
                           "FFTs: %lf, %lf, %lf"};
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 5u);
  double shares = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string& l = lines[lines.size() - 5 + i];
    double a, b, pct;
    ASSERT_EQ(std::sscanf(l.c_str(), formats[i], &a, &b, &pct), 3) << l;
    if (i == 0) EXPECT_EQ(pct, 100.0);
    else shares += pct;
  }
  EXPECT_NEAR(shares, 100.0, 0.03);
  EXPECT_EQ(lines[lines.size() - 5].substr(0, 12), "Total time: ");
  EXPECT_EQ(lines[lines.size() - 1].substr(0, 6), "FFTs: ");
}

TEST(Threadbench, TransformLoopRunsUntilStopped) {
  temp_dir d;
  // Timed, a line every 2000 transforms of 1K, until the test's time limit ends it.
  const run_result r = threadbench(d, {"0", "1", "0", "2001"}, 1.5);
  EXPECT_EQ(r.status, 128 + 9);
  const std::vector<std::string> lines = lines_of(r.out);
  int seen = 0;
  for (const std::string& l : lines) {
    char date[16], clock[16];
    int g;
    double avg, total;
    if (std::sscanf(l.c_str(), "%15s %15s Iteration %d, Average iteration time =  %lf, Total time = %lf",
                    date, clock, &g, &avg, &total) == 5) {
      ++seen;
      EXPECT_EQ(g, 2000 * seen);
      EXPECT_EQ(std::string(date).size(), 8u) << l;  // mm/dd/yy
    }
  }
  EXPECT_GE(seen, 1) << r.out;
}

TEST(Threadbench, BadArgumentsAreRefused) {
  temp_dir d;
  struct row {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<row> rows = {
      {{"4", "8", "0", "0"}, "The thread benchmark needs at least 1 pass, not 0."},
      {{"8", "4", "1", "0"}, "The last fft length of the thread benchmark, 4K"},
      {{"0", "4", "0", "0"}, "The transform loop needs an interval of at least 2 (mode 0)."},
      {{"0", "4", "0", "1"}, "The transform loop needs an interval of at least 2 (mode 1)."},
      {{"0", "0", "1", "0"}, "The fft length of the thread benchmark, 0K"},
  };
  for (const row& r : rows) {
    const run_result res = threadbench(d, r.args, 10);
    EXPECT_EQ(res.status, 2) << r.message;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
  }
  EXPECT_EQ(thread_file(d), "");
}

}  // namespace
