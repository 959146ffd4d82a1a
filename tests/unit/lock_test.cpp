// Lock files: exclusion between processes, the table of three, and what is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/run.h"
#include "work/lock.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class LockTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(num_locked_files, 0u) << "a lock leaked from another test"; }
  void TearDown() override { num_locked_files = 0; }
  temp_dir dir;
};

TEST_F(LockTest, HoldsLockWhileOpenAndRemovesItOnClose) {
  const std::string data = dir.file("results.txt");
  FILE* f = fopen_and_lock(data.c_str(), "a");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(dir.exists("results.txt.lck"));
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
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!std::freopen(dir.file("out").c_str(), "w", stdout) ||
        !std::freopen(dir.file("err").c_str(), "w", stderr))
      _exit(3);
    num_locked_files = 0;  // the parent's entry is not ours
    FILE* g = fopen_and_lock(data.c_str(), "a");
    if (!g) _exit(4);
    std::fputs("second\n", g);
    const int closed = unlock_and_fclose(g);
    std::fflush(nullptr);
    _exit(closed == 0 ? 0 : 5);
  }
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
    f[i] = fopen_and_lock(dir.file("f" + std::to_string(i)).c_str(), "w");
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

TEST_F(LockTest, ReleasingForeignOrNullStream) {
  EXPECT_EQ(unlock_and_fclose(nullptr), -1);
  FILE* plain = std::fopen(dir.file("plain").c_str(), "w");
  ASSERT_NE(plain, nullptr);
  CaptureStderr();
  EXPECT_EQ(unlock_and_fclose(plain), 0);
  EXPECT_EQ(GetCapturedStderr(), "File was not locked!\n");
}

}  // namespace
