// Lock files: exclusion between processes, the table of three, what is left behind, and
// how a wait for a lock ends.
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/checks.h"
#include "base/settings.h"
#include "support/run.h"
#include "work/lock.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class LockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(num_locked_files, 0u) << "a lock leaked from another test";
    struct sigaction quit {};
    quit.sa_handler = [](int) { g_qu = 1; };
    sigemptyset(&quit.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &quit, nullptr), 0);
  }
  void TearDown() override {
    num_locked_files = 0;
    g_qu = 0;
    std::signal(SIGUSR1, SIG_DFL);
  }
  temp_dir dir;
};

std::string own_line() { return std::to_string(getpid()) + " " + host_name() + "\n"; }

// A quit request for the main thread after `ms`: SIGUSR1, whose handler (LockTest) sets
// g_qu, unless the wait has ended by then. Should the wait go on regardless, the lock
// file is removed a few seconds later, so that the test fails instead of hanging.
class quit_request {
 public:
  quit_request(int ms, std::string lock)
      : thread_([this, ms, lock, main = pthread_self()] {
          for (int t = 0; t < ms && !done_; t += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!done_) pthread_kill(main, SIGUSR1);
          for (int t = 0; t < 3000 && !done_; t += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!done_) std::remove(lock.c_str());
        }) {}
  ~quit_request() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Runs `body` in a child process and returns how the child ended (waitpid's status).
template <class F>
int in_child(F body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Starts a child process that runs `body` and exits with the status it returns; the
// parent goes on at once (-1 when no child could be made).
template <typename F>
pid_t start_child(F body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// What the children wrote into the pipe `ends`, once all of them have closed its end.
std::string drain(const int (&ends)[2]) {
  close(ends[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(ends[0]);
  return said;
}

TEST_F(LockTest, HoldsLockWhileOpenAndRemovesItOnClose) {
  const std::string data = dir.file("results.txt");
  FILE* f = fopen_and_lock(data.c_str(), "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dir.read("results.txt.lck"), own_line());  // who holds it
  // And a flock on it, by which a waiter knows a holder that runs whatever its line says.
  const int other = open(dir.file("results.txt.lck").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  std::fputs("record\n", f);
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_FALSE(dir.exists("results.txt.lck"));
  EXPECT_EQ(dir.read("results.txt"), "record\n");
  EXPECT_EQ(num_locked_files, 0u);
}

// The second process waits while the first holds the file, says so once, and gets the
// lock as soon as the first lets go; its record lands after the first one.
TEST_F(LockTest, SecondProcessWaitsForTheFirst) {
  const std::string data = dir.file("results.txt");
  FILE* f = fopen_and_lock(data.c_str(), "a");
  ASSERT_NE(f, nullptr);
  const pid_t pid = start_child([&] {
    if (!std::freopen(dir.file("out").c_str(), "w", stdout) ||
        !std::freopen(dir.file("err").c_str(), "w", stderr))
      return 3;
    num_locked_files = 0;  // the parent's entry is not ours
    FILE* g = fopen_and_lock(data.c_str(), "a");
    if (!g) return 4;
    std::fputs("second\n", g);
    const int closed = unlock_and_fclose(g);
    std::fflush(nullptr);
    return closed == 0 ? 0 : 5;
  });
  ASSERT_GE(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the second process did not wait";
  std::fputs("first\n", f);
  EXPECT_EQ(unlock_and_fclose(f), 0);
  // A lock that is never released would keep the child waiting for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the second process never got the lock";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("results.txt"), "first\nsecond\n");
  EXPECT_EQ(dir.read("err"), data + " is locked, waiting ...\n");
  EXPECT_EQ(dir.read("out"), "Locked " + data + "\n");
  EXPECT_FALSE(dir.exists("results.txt.lck"));
}

TEST_F(LockTest, NameOf250CharactersIsTheLongestAccepted) {
  const std::string base = dir.path + "/";
  const std::string ok = base + std::string(250 - base.size(), 'a');
  const std::string too_long = ok + "b";
  FILE* f = fopen_and_lock(ok.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(locked_files[0].lock_name, ok + ".lck");
  EXPECT_EQ(unlock_and_fclose(f), 0);

  CaptureStderr();
  EXPECT_EQ(fopen_and_lock(too_long.c_str(), "w"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Cannot open " + ok + ": Name too long.\n");
  EXPECT_FALSE(dir.exists(too_long.substr(base.size())));
  EXPECT_FALSE(dir.exists(too_long.substr(base.size()) + ".lck"));
}

// A fourth lock is refused; releasing the middle one keeps the order of the others and
// makes room again.
TEST_F(LockTest, TableOfThree) {
  FILE* f[3];
  for (int i = 0; i < 3; ++i) {
    f[i] = fopen_and_lock(dir.file(std::string("f") + std::to_string(i)).c_str(), "w");
    ASSERT_NE(f[i], nullptr);
  }
  const std::string fourth = dir.file("f3");
  CaptureStderr();
  EXPECT_EQ(fopen_and_lock(fourth.c_str(), "w"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Cannot open " + fourth + ": Too many locked files.\n");
  EXPECT_FALSE(dir.exists("f3"));
  EXPECT_FALSE(dir.exists("f3.lck"));

  EXPECT_EQ(unlock_and_fclose(f[1]), 0);
  EXPECT_FALSE(dir.exists("f1.lck"));
  ASSERT_EQ(num_locked_files, 2u);
  EXPECT_EQ(locked_files[0].data_file, f[0]);
  EXPECT_EQ(locked_files[1].data_file, f[2]);

  FILE* g = fopen_and_lock(fourth.c_str(), "w");
  ASSERT_NE(g, nullptr);
  for (FILE* s : {f[2], f[0], g}) EXPECT_EQ(unlock_and_fclose(s), 0);
  for (const char* n : {"f0.lck", "f2.lck", "f3.lck"}) EXPECT_FALSE(dir.exists(n)) << n;
  EXPECT_EQ(num_locked_files, 0u);
}

TEST_F(LockTest, MissingDataFileLeavesNoLock) {
  CaptureStderr();
  EXPECT_EQ(fopen_and_lock(dir.file("absent").c_str(), "r"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(dir.exists("absent.lck"));
  EXPECT_EQ(num_locked_files, 0u);
}

// Where no lock file can be made, the data file is opened all the same, and closing it
// deletes nothing: a lock of that name would belong to someone else.
TEST_F(LockTest, UncreatableLockOpensWithoutLock) {
  CaptureStderr();
  FILE* f = fopen_and_lock("/proc/version", "r");
  EXPECT_EQ(GetCapturedStderr().rfind("Cannot open lockfile: ", 0), 0u);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(locked_files[0].lock_fd, -1);
  CaptureStderr();
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(num_locked_files, 0u);
}

// A lock whose line cannot be written (a full disk; here a file-size limit of 0) is not
// made: killed while it held an empty lock, the process would leave one that every later
// run waits for. The data file is opened all the same, as where no lock can be made.
TEST_F(LockTest, LockWithoutRoomForItsLineIsNotMade) {
  const std::string data = dir.file("results.txt");
  // Standard error goes to a pipe: no file can grow under the limit.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const int status = in_child([&] {
    close(err[0]);
    if (dup2(err[1], STDERR_FILENO) < 0) _exit(3);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(3);
    FILE* f = fopen_and_lock(data.c_str(), "a");
    if (!f) _exit(4);
    _exit(locked_files[0].lock_fd == -1 ? 0 : 5);  // killed here: nothing to leave
  });
  const std::string said = drain(err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(dir.exists("results.txt.lck"));
  // Both messages name the write that failed.
  EXPECT_EQ(said, "Cannot write lockfile: File too large\nCannot open lockfile: File too large\n");
}

// Without room for its own line a process still waits for a lock another one holds: it
// would otherwise open the data file beside the holder (a quota or a full disk that hits
// one instance only), as if nobody held it; and it says why once, not at every retry.
TEST_F(LockTest, LockWithoutRoomForItsLineStillWaitsForTheHolder) {
  const std::string data = dir.file("results.txt");
  FILE* f = fopen_and_lock(data.c_str(), "a");
  ASSERT_NE(f, nullptr);
  // Standard error goes to a pipe: no file can grow under the limit.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = start_child([&] {
    close(err[0]);
    if (dup2(err[1], STDERR_FILENO) < 0) return 3;
    num_locked_files = 0;  // the parent's entry is not ours
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 3;
    FILE* g = fopen_and_lock(data.c_str(), "a");
    return g ? 6 : 4;  // in before the holder let go
  });
  ASSERT_GE(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  const pid_t ended = waitpid(pid, &status, WNOHANG);
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string said = drain(err);
  EXPECT_EQ(ended, 0) << "the process without room did not wait, status " << status;
  EXPECT_EQ(said, "Cannot write lockfile: File too large\n" + data + " is locked, waiting ...\n");
  EXPECT_EQ(unlock_and_fclose(f), 0);
}

// Only a lock whose line names this host and whose maker no longer holds it is stale and
// removed; any other lock is waited for, untouched, until a quit request ends the wait.
TEST_F(LockTest, OnlyALockOfThisHostThatItsMakerNoLongerHoldsIsRemoved) {
  const std::string host = host_name();
  ASSERT_FALSE(host.empty());
  const std::string dead = std::to_string(dead_pid());
  const std::string runs = std::to_string(getppid());
  const struct {
    const char* what;
    std::string text;
    bool held;  // its maker's shared flock on it
  } kept[] = {
      {"empty, from an older version", "", false},
      {"not a pid", "somebody " + host + "\n", false},
      {"no host", dead + "\n", false},
      {"unfinished line", dead + " " + host, false},
      {"another host", dead + " not-" + host + "\n", false},
      {"a maker that holds it", runs + " " + host + "\n", true},
  };
  const std::string data = dir.file("results.txt");
  const std::string lock = data + ".lck";
  for (const auto& k : kept) {
    SCOPED_TRACE(k.what);
    dir.write("results.txt.lck", k.text);
    const int maker = k.held ? open(lock.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (k.held) {
      ASSERT_EQ(flock(maker, LOCK_SH | LOCK_NB), 0);
    }
    CaptureStderr();
    FILE* f = nullptr;
    int error = 0;
    {
      quit_request quit(100, lock);
      f = fopen_and_lock(data.c_str(), "a");
      error = errno;
    }
    if (k.held) close(maker);
    EXPECT_EQ(GetCapturedStderr(), data + " is locked, waiting ...\n");
    EXPECT_EQ(f, nullptr);
    if (f) unlock_and_fclose(f);
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(g_qu, 1);
    EXPECT_EQ(dir.read("results.txt.lck"), k.text);
    EXPECT_FALSE(dir.exists("results.txt"));
    EXPECT_EQ(num_locked_files, 0u);
    g_qu = 0;
  }

  // A lock whose maker's id a process has now (a restart of the machine or of a container
  // hands the ids out again: to another program, or to this one) was made by an earlier
  // process that had the id.
  for (const std::string& maker : {dead, runs, std::to_string(getpid())}) {
    SCOPED_TRACE(maker);
    dir.write("results.txt.lck", maker + " " + host + "\n");
    CaptureStderr();
    FILE* f = nullptr;
    {
      quit_request quit(3000, lock);
      f = fopen_and_lock(data.c_str(), "a");
    }
    EXPECT_EQ(GetCapturedStderr(),
              "Removing the stale lock " + lock + " of process " + maker + ", which no longer runs.\n");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dir.read("results.txt.lck"), own_line());
    EXPECT_EQ(unlock_and_fclose(f), 0);
  }
}

// Killed at any moment, a process leaves either no lock or one with its line, never an
// empty one, which nobody would take for stale.
TEST_F(LockTest, KilledMakerNeverLeavesAnEmptyLock) {
  const std::string data = dir.file("results.txt");
  // Until a few kills have come while the lock was held: on a busy machine most land
  // between two locks.
  int left = 0;
  for (int round = 0; round < 3000 && left < 5; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        FILE* f = fopen_and_lock(data.c_str(), "a");
        if (!f) _exit(3);
        unlock_and_fclose(f);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (round % 50)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    if (!dir.exists("results.txt.lck")) continue;
    ++left;
    ASSERT_EQ(dir.read("results.txt.lck"), std::to_string(pid) + " " + host_name() + "\n")
        << "round " << round;
    std::remove(dir.file("results.txt.lck").c_str());
  }
  EXPECT_GT(left, 0) << "no kill came while the lock was held";
}

// Whatever ends the process, the locks it made go with it, after their data: the checks
// of the runtime and the FFT library as much as a plain exit. A lock made before a fork
// is the parent's, and the child's exit leaves it alone.
TEST_F(LockTest, ExitReleasesTheLocksThisProcessMade) {
  const std::string data = dir.file("results.txt");
  const struct {
    const char* what;
    void (*end)();
    int status;
  } ends[] = {
      {"runtime check", [] { __cudaSafeCall(cudaErrorInvalidValue, "lock_test.cpp", 1); }, 255},
      {"FFT check", [] { __cufftSafeCall(CUFFT_EXEC_FAILED, "lock_test.cpp", 2); }, 255},
      {"exit", [] { std::exit(1); }, 1},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.what);
    const int status = in_child([&] {
      if (!std::freopen(dir.file("err").c_str(), "w", stderr)) _exit(3);
      FILE* f = fopen_and_lock(data.c_str(), "a");
      if (!f) _exit(4);
      std::fputs("held\n", f);
      e.end();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), e.status);
    EXPECT_FALSE(dir.exists("results.txt.lck"));
    std::remove(dir.file("results.txt.lck").c_str());  // left by a process that has ended
  }
  EXPECT_EQ(dir.read("results.txt"), "held\nheld\nheld\n");

  FILE* f = fopen_and_lock(data.c_str(), "a");
  ASSERT_NE(f, nullptr);
  const int status = in_child([] { std::exit(0); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("results.txt.lck"), own_line());
  EXPECT_EQ(unlock_and_fclose(f), 0);
}

TEST_F(LockTest, ReleasingForeignOrNullStream) {
  EXPECT_EQ(unlock_and_fclose(nullptr), -1);
  FILE* plain = std::fopen(dir.file("plain").c_str(), "w");
  ASSERT_NE(plain, nullptr);
  CaptureStderr();
  EXPECT_EQ(unlock_and_fclose(plain), 0);
  EXPECT_EQ(GetCapturedStderr(), "File was not locked!\n");
}

}  // namespace
