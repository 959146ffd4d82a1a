// Lock files left behind in whole runs: a quit while waiting for a lock nobody removes,
// and the lock of a process that has died, which the next run clears by itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <regex>
#include <string>

#include "ll_run.h"

namespace {

constexpr int q = 7507;

// The single record of q.
void expect_one_record(const temp_dir& d) {
  EXPECT_TRUE(std::regex_match(d.read("results.txt"),
                               std::regex("M\\( 7507 \\)C, " + hex64(ll_residue(q)) +
                                          ", offset = \\d+, n = 1K, Quillmont v2.06beta\n")))
      << d.read("results.txt");
}

struct wait_case {
  const char* name;
  const char* file;  // after the device's name and a blank when device_file
  bool device_file;
  int signal;
  const char* message;
  int next;  // of the checkpoint the run leaves; -1: none
};

void PrintTo(const wait_case& c, std::ostream* os) { *os << c.name; }

class QuitWhileWaiting : public ::testing::TestWithParam<wait_case> {};

// The lock has no maker's line, as older versions and other programs leave it, so it is
// never taken for stale: only a quit ends the wait. The test keeps its assignment and
// its checkpoints, and once the lock is gone the next run finishes it with one record.
TEST_P(QuitWhileWaiting, EndsTheRunAndKeepsTheTest) {
  const wait_case& c = GetParam();
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "Test=7507\n");
  const std::string file = c.device_file ? device_name(d) + " " + c.file : c.file;
  d.write(file + ".lck", "");

  run_options o = quick_options();
  o.timeout_s = 20;
  o.signal_after_output = c.signal;
  o.signal_when = file + " is locked, waiting ...\n";
  o.signal_when_on_stderr = true;
  const run_result r = run_qm(d, {}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string(c.message) + " caught, writing checkpoint.\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(d.exists("results.txt"));
  EXPECT_EQ(d.read("worktodo.txt"), "Test=7507\n");
  EXPECT_EQ(checkpoint_next(d, q), c.next);
  EXPECT_TRUE(d.exists(file + ".lck"));

  ASSERT_EQ(std::remove(d.file(file + ".lck").c_str()), 0);
  const run_result resumed = run_qm(d, {}, quick_options());
  EXPECT_EQ(resumed.status, 2) << resumed.out << resumed.err;  // the queue is empty
  if (c.next > 0) {
    EXPECT_NE(resumed.out.find("Continuing M7507 @ iteration " + std::to_string(c.next) + " "),
              std::string::npos)
        << resumed.out;
  }
  expect_one_record(d);
  EXPECT_EQ(d.read("worktodo.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, QuitWhileWaiting,
    ::testing::Values(
        // The last iteration is done and saved before its record: the resume goes straight
        // to the result.
        wait_case{"ResultsSigint", "results.txt", false, SIGINT, "\tSIGINT", q - 1},
        wait_case{"ResultsSigterm", "results.txt", false, SIGTERM, "\tSIGTERM", q - 1},
        // At test start nothing is computed yet, and nothing is saved.
        wait_case{"FftLengths", "fft.txt", true, SIGINT, "\tSIGINT", -1},
        wait_case{"Threads", "threads.txt", true, SIGTERM, "\tSIGTERM", -1}),
    [](const ::testing::TestParamInfo<wait_case>& i) { return std::string(i.param.name); });

// A quit while the finished test waits for the work file's temporary file (another
// instance in the folder rewrites its own work file) is a quit: the record stays stored,
// the line and the checkpoints stay, and the next run lets the test go without a second
// record.
TEST(WorkFileQuit, WhileWaitingForTheTemporaryFileEndsTheRunAsAQuit) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "Test=7507\n");
  d.write("__worktodo__.tmp.lck", "");

  run_options o = quick_options();
  o.timeout_s = 20;
  o.signal_after_output = SIGINT;
  o.signal_when = "__worktodo__.tmp is locked, waiting ...\n";
  o.signal_when_on_stderr = true;
  const run_result r = run_qm(d, {}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Can't open tmp workfile"), std::string::npos) << r.err;
  expect_one_record(d);
  EXPECT_EQ(d.read("worktodo.txt"), "Test=7507\n");
  EXPECT_EQ(checkpoint_next(d, q), q - 1);

  ASSERT_EQ(std::remove(d.file("__worktodo__.tmp.lck").c_str()), 0);
  const run_result resumed = run_qm(d, {}, quick_options());
  EXPECT_EQ(resumed.status, 2) << resumed.out << resumed.err;  // the queue is empty
  expect_one_record(d);
  EXPECT_EQ(d.read("worktodo.txt"), "");
}

// A lock that a process of this host made and left when it was killed is removed, with
// one message, and the run goes on as if it had never been there.
TEST(StaleLock, OfADeadProcessIsRemovedAndTheRunGoesOn) {
  const std::string host = host_name();
  ASSERT_FALSE(host.empty());
  for (const char* base : {"results.txt", "fft.txt", "threads.txt"}) {
    SCOPED_TRACE(base);
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(2000, 100000));
    const std::string file =
        std::string(base) == "results.txt" ? base : device_name(d) + " " + base;
    const pid_t pid = dead_pid();
    d.write(file + ".lck", std::to_string(pid) + " " + host + "\n");

    run_options o = quick_options();
    o.timeout_s = 20;
    const run_result r = run_qm(d, {std::to_string(q)}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "Removing the stale lock " + file + ".lck of process " +
                                  std::to_string(pid) + ", which no longer runs.\n"),
              1)
        << r.err;
    EXPECT_EQ(r.err.find("is locked, waiting"), std::string::npos) << r.err;
    expect_one_record(d);
    EXPECT_FALSE(d.exists(file + ".lck"));
  }
}

// A kill after the last test's work-file rewrite, before its temporary file's lock went,
// leaves that lock where no later run waits for it: the queue is empty. The next start
// removes it all the same.
TEST(StaleLock, OfTheLastRewriteGoesWhenTheQueueIsEmpty) {
  const std::string host = host_name();
  ASSERT_FALSE(host.empty());
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "");
  const pid_t pid = dead_pid();
  d.write("__worktodo__.tmp.lck", std::to_string(pid) + " " + host + "\n");

  const run_result r = run_qm(d, {}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("No valid assignment found."), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "Removing the stale lock __worktodo__.tmp.lck of process " +
                                std::to_string(pid) + ", which no longer runs.\n"),
            1)
      << r.err;
  EXPECT_FALSE(d.exists("__worktodo__.tmp.lck"));
}

}  // namespace
