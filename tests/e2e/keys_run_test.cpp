// Interactive keys while a test runs, typed one at a time into standard input (a pipe),
// each after a progress line so that every key is read at a poll of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "ll_run.h"

namespace {

// One key and the text standard output must show (after the previous step's text) before
// it is typed. Waiting for the previous key's confirmation keeps one key pending at a time:
// after most keys the program drops whatever else has been typed.
struct key_step {
  char key;
  std::string after;
};

// Runs the program in `d` with OMP_NUM_THREADS=2, typing the keys of `steps` into its
// standard input, which stays open until the last key is written.
run_result run_with_keys(const temp_dir& d, const std::vector<std::string>& args,
                         const std::vector<key_step>& steps) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(d.path.c_str()) != 0) _exit(126);
    setenv("OMP_NUM_THREADS", "2", 1);
    std::vector<char*> argv{const_cast<char*>(QM_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QM_BINARY, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);

  run_result r;
  size_t sent = 0, seen = 0;
  int stdin_fd = in[1];
  const auto start = std::chrono::steady_clock::now();
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 100) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t k = read(fds[i].fd, buf, sizeof buf);
        if (k <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
          continue;
        }
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
    while (sent < steps.size()) {
      const size_t found = r.out.find(steps[sent].after, seen);
      if (found == std::string::npos || write(stdin_fd, &steps[sent].key, 1) != 1) break;
      seen = found + steps[sent].after.size();
      ++sent;
    }
    if (sent == steps.size() && stdin_fd >= 0) {
      close(stdin_fd);
      stdin_fd = -1;
    }
  }
  if (stdin_fd >= 0) close(stdin_fd);
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Each text occurs in `out` after the one before it.
void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    const size_t found = out.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << t << "\n" << out;
    at = found + t.size();
  }
}

TEST(Keys, SettingKeysConfirmWithoutAnIniFile) {
  temp_dir d;  // no INI file: every setting from the command line and the defaults
  const std::vector<std::string> confirmations = {
      " -- checkpoint_iter increased to 20000\n",
      " -- checkpoint_iter decreased to 10000\n",
      " -- report_iter increased to 2000\n",
      " -- report_iter decreased to 1000\n",
      " -- polite interval increased to 2\n",
      " -- polite interval decreased to 1\n",
      " -- polite = 1\n",
      " -- error_limit is already 47. Larger values are not allowed.\n",
      "  -- results file ",
      " -- refreshing output format options.\n"};
  const std::string keys = "TtYyOopIzm";
  std::vector<key_step> steps;
  for (size_t i = 0; i < keys.size(); ++i)
    steps.push_back({keys[i], i == 0 ? " / 20011, " : confirmations[i - 1]});
  const run_result r =
      run_with_keys(d, {"-k", "-x", "1000", "-c", "10000", "-e", "47", "20011"}, steps);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> in_order = confirmations;
  in_order.push_back(composite_summary(20011, 1, ll_residue(20011)));
  expect_in_order(r.out, in_order);

  // z: 22 lines of settings, as they stand at that moment.
  const size_t from = r.out.find("  -- fft count ");
  const size_t to = r.out.find("  -- results file                   results.txt\n", from);
  ASSERT_NE(to, std::string::npos) << r.out;
  const std::string listing = r.out.substr(from, to - from);
  EXPECT_EQ(count_of(listing, "\n") + 1, 22) << listing;
  for (const char* line : {"  -- current fft                    1K\n",
                           "  -- smallest fft for this exponent 1K\n",
                           "  -- largest fft for this exponent  2K\n",
                           "  -- checkpoint interval            10000\n",
                           "  -- report interval                1000\n",
                           "  -- error limit                    47\n",
                           "  -- polite flag                    1\n",
                           "  -- ini file                       Quillmont.ini\n"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
  // After m the built-in progress line stays, since no file asks for another.
  EXPECT_TRUE(std::regex_search(r.out.substr(r.out.find(" -- refreshing")),
                                std::regex("\nIteration \\d+ / 20011, 0x")));
  EXPECT_FALSE(d.exists("Quillmont.ini"));
}

TEST(Keys, LongerLengthRestartsFromTheCurrentStateWithTheSameResult) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  const run_result r = run_with_keys(d, {"-k", "20011"}, {{'F', " / 20011, "}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(" -- Increasing fft length\\.\n(?:Using threads[^\n]*\n)?\nContinuing M20011 @ "
                 "iteration (\\d+) with fft length 2K, ")))
      << r.out;
  EXPECT_GT(std::stoi(m[1]), 2000);
  EXPECT_EQ(count_of(r.out, "Continuing M20011"), 1);
  EXPECT_NE(r.out.find(composite_summary(20011, 2, ll_residue(20011))), std::string::npos)
      << r.out;
  EXPECT_NE(d.read("results.txt").find(", n = 2K, "), std::string::npos);
}

// From 1K, the table's first length, f finds nothing shorter; from 2K it goes down to 1K.
TEST(Keys, ShorterLengthBelowTheExponentsRangeComesBackToIt) {
  for (const char* start : {"1K", "2K"}) {
    SCOPED_TRACE(start);
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(2000, 100000));
    const run_result r = run_with_keys(d, {"-k", "-f", start, "20011"}, {{'f', " / 20011, "}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {" -- Decreasing fft length.\n", "with fft length 1K, ",
                            composite_summary(20011, 1, ll_residue(20011))});
  }
}

// A key pending at every poll (a stream of timer keys): each is taken with a squaring of
// its own. A NaN in such a squaring (20017, after the poll at 20016), or in the test's
// last one (20049, after the poll at q - 3 = 20048 of q = 20051), is a round-off error
// recovered from like any other, and the record is GMP's: a key never takes the last
// squaring past the checks of the final state.
TEST(Keys, AKeysOwnSquaringIsCheckedAndNeverTheLast) {
  for (const int at : {20017, 20049}) {
    SCOPED_TRACE(at);
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(2000, 100000));
    const run_result r =
        run_program("/bin/sh", {"-c", std::string("yes n | exec ") + QM_BINARY + " -k 20051"},
                    d.path, quick_options({"QM_FAULT=nan=" + std::to_string(at)}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Round off error at iteration = " + std::to_string(at) + ", err = 0.5 "),
              std::string::npos);
    EXPECT_NE(r.out.find(composite_summary(20051, 1, ll_residue(20051))), std::string::npos);
    EXPECT_EQ(count_of(d.read("results.txt"), "M( 20051 )C, " + hex64(ll_residue(20051))), 1);
  }
}

TEST(Keys, KeysAreIgnoredWithoutTheOption) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  const run_result r = run_with_keys(d, {"20011"}, {{'T', " / 20011, "}, {'F', "Iteration 4000 / 20011, "}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(" -- "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Continuing"), std::string::npos);
}

}  // namespace
