// The FFT benchmark as users run it: its lines, the FFT-length file byte for byte, the
// kept lengths, the backup of an older file, the retry of a faulting length, refusals.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

run_result bench(const temp_dir& d, std::vector<std::string> args, const std::string& fault = "") {
  run_options o;
  // Small lengths: one thread is fastest, and spares a loaded machine.
  o.env = {"OMP_NUM_THREADS=1"};
  if (!fault.empty()) o.env.push_back("QM_FAULT=" + fault);
  args.insert(args.begin(), "-cufftbench");
  return run_qm(d, args, o);
}

std::vector<std::string> files_ending(const temp_dir& d, const std::string& tail) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(d.path.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string n = e->d_name;
      if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
        names.push_back(n);
    }
    closedir(dir);
  }
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// "fft size = 12K, ave time = 0.1234 msec, ..." lines: length -> time.
std::map<int, double> timed_lengths(const std::string& out) {
  std::map<int, double> t;
  for (const std::string& l : lines_of(out)) {
    int k;
    double ms;
    if (std::sscanf(l.c_str(), "fft size = %dK, ave time = %lf msec", &k, &ms) == 2) t[k] = ms;
  }
  return t;
}

struct fft_file {
  std::vector<std::string> header;  // the six lines before the data
  std::map<int, double> kept;       // length -> time
  std::map<int, int> max_exp;
};

// Reads the file and checks every data line against its own format.
fft_file read_fft_file(const std::string& text) {
  fft_file f;
  const std::vector<std::string> lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < 6) {
      f.header.push_back(lines[i]);
      continue;
    }
    int k, e;
    double ms;
    EXPECT_EQ(std::sscanf(lines[i].c_str(), "%d %d %lf", &k, &e, &ms), 3) << lines[i];
    char again[64];
    std::snprintf(again, sizeof again, "%5d %10d %8.4f", k, e, ms);
    EXPECT_EQ(lines[i], again);
    f.kept[k] = ms;
    f.max_exp[k] = e;
  }
  EXPECT_EQ(text.back(), '\n');
  return f;
}

void expect_header(const fft_file& f, const std::string& device) {
  ASSERT_EQ(f.header.size(), 6u);
  EXPECT_EQ(f.header[0], "Device              " + device);
  EXPECT_EQ(f.header[1], "Compatibility       0.0");
  EXPECT_EQ(f.header[2].rfind("clockRate (MHz)     ", 0), 0u);
  EXPECT_EQ(f.header[3], "memClockRate (MHz)  0");
  EXPECT_EQ(f.header[4], "");
  EXPECT_EQ(f.header[5], "  fft    max exp  ms/iter");
}

// From the longest length down, a length that beats the best kept so far is kept and
// becomes the best; any other is dropped, except a checkpoint, which stays without
// becoming the best (times as printed, 4 decimals, so ties count either way).
void expect_keep_rule(const std::map<int, double>& timed, const fft_file& f,
                      const std::vector<int>& checkpoints) {
  auto is_checkpoint = [&](int k) {
    for (int c : checkpoints)
      if (c == k) return true;
    return false;
  };
  for (int c : checkpoints) EXPECT_TRUE(f.kept.count(c)) << c << "K is a checkpoint";
  double best = 1e300;
  for (auto it = timed.rbegin(); it != timed.rend(); ++it) {
    const auto [k, ms] = *it;
    if (!f.kept.count(k)) {
      EXPECT_GE(ms, best) << k << "K was dropped although faster";
    } else if (!is_checkpoint(k)) {
      EXPECT_LE(ms, best) << k << "K was kept although slower";
    }
    if (f.kept.count(k) && ms <= best) best = ms;
  }
}

TEST(Cufftbench, PowerOfTwoRangeWritesTheFileAndASecondRunMovesItAway) {
  temp_dir d;
  const run_result r = bench(d, {"1", "16", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\nCUDA bench, testing reasonable fft sizes 1K to 16K, doing 1 passes.\n", 0), 0u);
  const std::map<int, double> timed = timed_lengths(r.out);
  std::vector<int> lengths;
  for (const auto& [k, ms] : timed) lengths.push_back(k);
  EXPECT_EQ(lengths, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15, 16}));
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos);

  const std::vector<std::string> files = files_ending(d, " fft.txt");
  ASSERT_EQ(files.size(), 1u);
  const std::string device = files[0].substr(0, files[0].size() - 8);
  const std::string first_text = d.read(files[0]);
  const fft_file f = read_fft_file(first_text);
  expect_header(f, device);
  EXPECT_TRUE(f.kept.count(16));
  expect_keep_rule(timed, f, {8, 4, 2, 1});
  EXPECT_EQ(f.max_exp.at(1), 22133);
  EXPECT_EQ(f.max_exp.at(2), 43633);
  for (const auto& [k, ms] : f.kept) EXPECT_NEAR(ms, timed.at(k), 1e-9);

  EXPECT_NE(r.out.find("Optimal fft lengths saved in " + files[0] + ".\n"), std::string::npos);

  // The second run moves the first file to the stamped backup.
  const run_result again = bench(d, {"1", "2", "1"});
  ASSERT_EQ(again.status, 0) << again.err;
  std::vector<std::string> backups;
  for (const std::string& n : files_ending(d, ".txt"))
    if (n != files[0]) backups.push_back(n);
  ASSERT_EQ(backups.size(), 1u);
  const std::string& b = backups[0];
  ASSERT_EQ(b.size(), device.size() + std::string(" fft12345678.txt").size()) << b;
  EXPECT_EQ(b.substr(0, device.size() + 4), device + " fft");
  for (size_t i = device.size() + 4; i < device.size() + 12; ++i) EXPECT_TRUE(isdigit(b[i])) << b;
  EXPECT_EQ(d.read(b), first_text);
  EXPECT_NE(again.out.find("Old " + files[0] + " moved to " + b + ".\n"), std::string::npos)
      << again.out;
  const fft_file second = read_fft_file(d.read(files[0]));
  EXPECT_EQ(second.kept.size(), 2u);
}

TEST(Cufftbench, OtherBoundsWarnAndProtectOnlyCheckpointsInRange) {
  temp_dir d;
  // c = 7: P = 4, so 4K is the only checkpoint.
  const run_result r = bench(d, {"3", "9", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nWARNING, the bounds were not both powers of two, results at either "
                       "end may not be accurate.\n\nOld "),
            std::string::npos)
      << r.out;
  const std::vector<std::string> files = files_ending(d, " fft.txt");
  ASSERT_EQ(files.size(), 1u);
  const fft_file f = read_fft_file(d.read(files[0]));
  EXPECT_TRUE(f.kept.count(9));
  expect_keep_rule(timed_lengths(r.out), f, {4});
}

TEST(Cufftbench, AFaultingLengthIsMeasuredAgainAtMostThreeTimes) {
  temp_dir d;
  // One fault: 1K is measured again after the reset and printed once.
  const run_result once = bench(d, {"1", "2", "1"}, "sync=1");
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_NE(once.err.find("cudaSafeCall() Runtime API error 719: unspecified launch failure.\n"),
            std::string::npos)
      << once.err;
  EXPECT_EQ(timed_lengths(once.out).size(), 2u) << once.out;
  const std::string name = files_ending(d, " fft.txt").at(0);
  EXPECT_EQ(read_fft_file(d.read(name)).kept.size(), 2u);

  // A launch that faults (the 10th, in 1K's first batch) is the same kind of fault.
  const run_result launch = bench(d, {"1", "2", "1"}, "launch=10");
  ASSERT_EQ(launch.status, 0) << launch.err;
  EXPECT_EQ(timed_lengths(launch.out).size(), 2u) << launch.out;
  EXPECT_EQ(read_fft_file(d.read(name)).kept.size(), 2u);

  // A fault at every attempt: 1K is given up, 2K still measured and kept.
  const run_result always = bench(d, {"1", "2", "1"}, "sync=1:3");
  ASSERT_EQ(always.status, 0) << always.err;
  EXPECT_NE(always.out.find("fft size = 1K faulted the device 3 times, skipping it.\n"),
            std::string::npos)
      << always.out;
  const std::map<int, double> timed = timed_lengths(always.out);
  EXPECT_EQ(timed.count(1), 0u);
  EXPECT_EQ(timed.count(2), 1u);
  const fft_file f = read_fft_file(d.read(name));
  EXPECT_EQ(f.kept.size(), 1u);
  EXPECT_EQ(f.kept.count(2), 1u);

  // Every length faulted: nothing measured, and the table later tests read stays.
  const std::string before = d.read(name);
  const run_result none = bench(d, {"1", "2", "1"}, "sync=1:6");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out.find("Optimal fft lengths saved"), std::string::npos) << none.out;
  EXPECT_EQ(d.read(name), before);
}

TEST(Cufftbench, TheFileIsTheLengthTableOfLaterRuns) {
  temp_dir d;
  ASSERT_EQ(bench(d, {"1", "16", "1"}).status, 0);
  const fft_file f = read_fft_file(d.read(files_ending(d, " fft.txt").at(0)));
  // The thread benchmark walking the table (mode 1, quiet) meets exactly the kept lengths.
  run_options o;
  o.env = {"OMP_NUM_THREADS=1"};
  const run_result walk = run_qm(d, {"-threadbench", "1", "16", "1", "9"}, o);
  ASSERT_EQ(walk.status, 0) << walk.err;
  std::vector<int> walked, kept;
  for (const std::string& l : lines_of(walk.out)) {
    int k;
    if (std::sscanf(l.c_str(), "fft = %dK, min time", &k) == 1) walked.push_back(k);
  }
  for (const auto& [k, ms] : f.kept) kept.push_back(k);
  EXPECT_EQ(walked, kept);
}

// A table that cannot be written whole is said so and removed: a file cut short would be
// every later test's length table. The table still goes to standard output.
TEST(Cufftbench, TableThatCannotBeWrittenIsRemovedAndShown) {
  temp_dir d;
  run_options o;
  o.env = {"OMP_NUM_THREADS=1"};
  const run_result r = run_program(
      "/bin/sh", {"-c", std::string("ulimit -f 0; exec ") + QM_BINARY + " -cufftbench 1 2 1"},
      d.path, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" fft.txt: File too large.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  fft    max exp  ms/iter\n"), std::string::npos) << r.out;
  EXPECT_TRUE(files_ending(d, " fft.txt").empty());

  // An older table stays where later tests read it, not only under the backup's name.
  const std::string name = r.out.substr(r.out.find("Cannot write ") + 13,
                                        r.out.find(": File too large") - r.out.find("Cannot write ") - 13);
  d.write(name, "4\n8\n");
  const run_result again = run_program(
      "/bin/sh", {"-c", std::string("ulimit -f 0; exec ") + QM_BINARY + " -cufftbench 1 2 1"},
      d.path, o);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(d.read(name), "4\n8\n");
}

TEST(Cufftbench, BadBoundsAndPassesAreRefused) {
  temp_dir d;
  struct row {
    const char *start, *end, *passes, *message;
  };
  for (const row r : {row{"0", "16", "1", "must be at least 1K, not 0K"},
                      row{"16", "8", "1", "The last fft length of the benchmark, 8K"}}) {
    const run_result res = bench(d, {r.start, r.end, r.passes});
    EXPECT_EQ(res.status, 2) << r.start << " " << r.end;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    EXPECT_EQ(res.out.find("CUDA bench"), std::string::npos);
  }
  EXPECT_TRUE(files_ending(d, " fft.txt").empty());
}

}  // namespace
