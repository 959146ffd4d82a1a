// Interactive keys: what each key changes and prints, and reading keys from standard
// input through a pipe and a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/settings.h"
#include "config/keys.h"
#include "core/fft_lengths.h"
#include "device/device.h"
#include "support/run.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The same length as g_ffts[1], which SetUp selects with g_fftlen = 1, so the length handed to
// interact_key and the current table entry agree.
constexpr int n_test = 4718592;  // 4608K

// The keys act on global settings, so SetUp gives each test the same starting values. TearDown
// puts back only the length table, its count and the device properties; the other settings keep
// what the last test left in them.
class Keys : public testing::Test {
 protected:
  void SetUp() override {
    std::copy(std::begin(g_ffts), std::end(g_ffts), saved_ffts_);
    saved_count_ = g_fft_count;
    saved_dev_ = g_dev;
    g_fft_count = 3;
    g_ffts[0] = 4194304;
    g_ffts[1] = 4718592;
    g_ffts[2] = 5242880;
    g_fftlen = 1;
    g_lbi = 0;
    g_ubi = 2;
    // The two device limits the thread-count cases run into: doubling stops at 1024 threads per
    // block, and halving stops where the grid would need more than 65535 blocks.
    g_dev.maxThreadsPerBlock = 1024;
    g_dev.maxGridSize[0] = 65535;
    g_cpi = 100000;
    g_ri = 10000;
    g_ei = 100;
    g_el = 40;
    g_er = 85;
    g_thr[0] = 256;
    g_thr[1] = 128;
    g_bc = 0;
    g_pf = 0;
    g_po = 1;
    g_sl = 0;
    g_sv = 100;
    g_dn = 0;
    g_sf = 0;
    // This interval and the two output strings below differ from the built-in values, so
    // RefreshReadsTheIniFileAgain can see that they were really reset.
    g_output_interval = 7;
    std::strcpy(g_folder, "savefiles");
    std::strcpy(g_INIFILE, "Quillmont.ini");
    std::strcpy(g_input_file, "worktodo.txt");
    std::strcpy(g_RESULTSFILE, "results.txt");
    std::strcpy(g_output_string, "custom");
    std::strcpy(g_output_header, "header");
  }
  void TearDown() override {
    std::copy(std::begin(saved_ffts_), std::end(saved_ffts_), g_ffts);
    g_fft_count = saved_count_;
    g_dev = saved_dev_;
  }

  // Presses `key`, returning what it printed; *result gets the key result.
  static std::string press(int key, int* result = nullptr) {
    // GoogleTest allows one capture of standard output at a time, so press must not be called
    // while a test holds a capture of its own. The length is fixed to n_test; a test that needs
    // another one calls interact_key directly.
    CaptureStdout();
    const int r = interact_key(key, n_test);
    if (result) *result = r;
    return GetCapturedStdout();
  }

  // SetUp copies the whole of g_ffts in and TearDown copies this whole array back, so the two must
  // have the same length.
  int saved_ffts_[256];
  int saved_count_;
  qm_device_prop saved_dev_;
};

// Steps go along 1-2-5: 200000 goes up by 2.5 to 500000, then by 2 to 1000000. From 2000000000 the
// next step would be 5000000000, above INT_MAX, so the value stays, yet the message is still
// printed. Halving drops the remainder, as in 25 to 12.
TEST_F(Keys, SteppedSettings) {
  const struct {
    char key;
    // Points at the global the key changes; the loop sets it to `before` first, so the rows don't
    // depend on each other or on their order.
    int* setting;
    int before, after;
    const char* message;
    int result;
  } cases[] = {
      {'T', &g_cpi, 100000, 200000, " -- checkpoint_iter increased to 200000\n", 0},
      {'T', &g_cpi, 200000, 500000, " -- checkpoint_iter increased to 500000\n", 0},
      {'T', &g_cpi, 500000, 1000000, " -- checkpoint_iter increased to 1000000\n", 0},
      {'t', &g_cpi, 1000000, 500000, " -- checkpoint_iter decreased to 500000\n", 0},
      {'t', &g_cpi, 500000, 200000, " -- checkpoint_iter decreased to 200000\n", 0},
      {'t', &g_cpi, 200000, 100000, " -- checkpoint_iter decreased to 100000\n", 0},
      // Values off the 1-2-5 ladder double and halve.
      {'T', &g_cpi, 300, 600, " -- checkpoint_iter increased to 600\n", 0},
      {'t', &g_cpi, 150, 75, " -- checkpoint_iter decreased to 75\n", 0},
      {'t', &g_cpi, 25, 12, " -- checkpoint_iter decreased to 12\n", 0},
      // No step past the largest int, none below 1, and 0 (no leading factor) becomes 1.
      {'T', &g_cpi, 2000000000, 2000000000, " -- checkpoint_iter increased to 2000000000\n", 0},
      {'T', &g_cpi, INT_MAX, INT_MAX, " -- checkpoint_iter increased to 2147483647\n", 0},
      {'Y', &g_ri, 10000, 20000, " -- report_iter increased to 20000\n", 0},
      {'y', &g_ri, 2, 1, " -- report_iter decreased to 1\n", 0},
      {'y', &g_ri, 1, 1, " -- report_iter decreased to 1\n", 0},
      {'U', &g_ei, 100, 200, " -- error_iter increased to 200\n", 4},
      {'u', &g_ei, 5, 2, " -- error_iter decreased to 2\n", 4},
      {'Q', &g_sv, 0, 1, " -- sleep value increased to 1\n", 0},
      {'q', &g_sv, 0, 1, " -- sleep value decreased to 1\n", 0},
      {'q', &g_sv, 100, 50, " -- sleep value decreased to 50\n", 0},
      // The polite interval cycles at both ends.
      {'O', &g_po, 50, 100, " -- polite interval increased to 100\n", 0},
      {'O', &g_po, 100, 1, " -- polite interval cycled back to 1\n", 0},
      {'o', &g_po, 1, 100, " -- polite interval cycled back to 100\n", 0},
      {'o', &g_po, 2, 1, " -- polite interval decreased to 1\n", 0},
      {'o', &g_po, 0, 1, " -- polite interval decreased to 1\n", 0},
      {'I', &g_el, 40, 41, " -- error_limit increased to 41\n", 4},
      {'I', &g_el, 46, 47, " -- error_limit increased to 47\n", 4},
      {'I', &g_el, 47, 47, " -- error_limit is already 47. Larger values are not allowed.\n", 4},
      {'i', &g_el, 21, 20, " -- error_limit decreased to 20.\n", 4},
      {'i', &g_el, 20, 20, " -- error_limit is already 20. Smaller values are not allowed.\n", 4},
      {'R', &g_er, 85, 90, " -- error_reset increased to 90\n", 0},
      {'R', &g_er, 100, 100, " -- error_reset increased to 100\n", 0},
      {'R', &g_er, 98, 100, " -- error_reset increased to 100\n", 0},
      {'r', &g_er, 5, 0, " -- error_reset decreased to 0\n", 0},
      {'r', &g_er, 0, 0, " -- error_reset decreased to 0\n", 0},
  };
  for (const auto& c : cases) {
    *c.setting = c.before;
    int result = -1;
    EXPECT_EQ(press(c.key, &result), c.message) << c.key << " at " << c.before;
    EXPECT_EQ(*c.setting, c.after) << c.key << " at " << c.before;
    EXPECT_EQ(result, c.result) << c.key;
  }
}

TEST_F(Keys, ThreadCountsWithinDeviceLimits) {
  const struct {
    char key;
    // `n` matters because the new count must fit the length. 1024 * 1023 over 8 x 256 = 2048 is
    // 511.5, so 256 can't double. For 128 * 65536 the squaring kernel runs n / (4 * threads)
    // blocks: 32768 with 64 threads, but 65536 with 32, one above the grid limit.
    int before, n, after;
  } cases[] = {
      {'W', 256, n_test, 512},
      {'W', 1024, n_test, 1024},        // at the device's maximum
      {'W', 256, 1024 * 1023, 256},     // n not divisible by 8 x 256
      {'w', 256, n_test, 128},
      {'w', 32, n_test, 32},
      {'w', 64, 128 * 65536, 64},       // halving would pass the grid limit
      {'E', 128, n_test, 256},
      {'E', 1024, n_test, 1024},
      {'e', 64, n_test, 32},
      {'e', 32, n_test, 32},
  };
  for (const auto& c : cases) {
    // W and w change the square threads, E and e the splice threads.
    int& threads = (c.key == 'W' || c.key == 'w') ? g_thr[0] : g_thr[1];
    threads = c.before;
    CaptureStdout();
    EXPECT_EQ(interact_key(c.key, c.n), QM_KEY_NONE);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(threads, c.after) << c.key << " at " << c.before;
    EXPECT_NE(out.find(" threads ") , std::string::npos);
    // The line ends with the count now in force, so a refused step still prints the unchanged
    // number.
    EXPECT_NE(out.find("to " + std::to_string(c.after) + "\n"), std::string::npos) << out;
  }
}

// A kernel that takes fewer threads than the device (its registers, say) bounds the
// doubling as it bounds the counts a test starts with.
TEST_F(Keys, ThreadCountsWithinTheKernelsLimits) {
  // The fixture doesn't save these limits, so the test restores them itself. The checks in between
  // are EXPECTs, since a failing ASSERT would return before the restore and leave the lowered
  // limits to later tests.
  const int saved[2] = {g_kernel_threads[0], g_kernel_threads[1]};
  g_kernel_threads[0] = 512;
  g_kernel_threads[1] = 256;
  g_thr[0] = 512;
  g_thr[1] = 256;
  // Doubling to 1024 and 512 would still be within the device's 1024, so only the kernel limits
  // can hold these two presses back.
  press('W');
  press('E');
  EXPECT_EQ(g_thr[0], 512);
  EXPECT_EQ(g_thr[1], 256);
  // The limit itself is allowed: 256 doubles to exactly 512.
  g_thr[0] = 256;
  press('W');
  EXPECT_EQ(g_thr[0], 512);
  g_kernel_threads[0] = saved[0];
  g_kernel_threads[1] = saved[1];
}

TEST_F(Keys, Toggles) {
  // A value other than 1 shows that p prints the polite value when it turns the flag on, and 0
  // when it turns it off.
  g_po = 100;
  EXPECT_EQ(press('p'), " -- polite = 100\n");
  EXPECT_EQ(g_pf, 1);
  EXPECT_EQ(press('p'), " -- polite = 0\n");
  EXPECT_EQ(g_pf, 0);
  EXPECT_EQ(press('x'), " -- sleep = 100\n");
  EXPECT_EQ(g_sl, 1);
  EXPECT_EQ(press('b'), " -- Using 64 bit rcb and splice kernels.\n");
  EXPECT_EQ(g_bc, 1);
  EXPECT_EQ(press('b'), " -- Using 32 bit rcb and splice kernels.\n");
  EXPECT_EQ(g_bc, 0);
  EXPECT_EQ(press('s'), " -- enabling -s.\n");
  EXPECT_EQ(g_sf, 1);
  EXPECT_EQ(press('s'), " -- disabling -s.\n");
  EXPECT_EQ(g_sf, 0);
  int result = -1;
  EXPECT_EQ(press('n', &result), " -- resetting timer.\n");
  EXPECT_EQ(result, QM_KEY_TIMER);
  // Keys without a meaning print nothing and ask for nothing. The int{} forms give the list a
  // single type, which the loop needs to deduce it beside 0xff.
  for (int key : {int{'A'}, int{'k'}, int{'?'}, 0xff}) {
    EXPECT_EQ(press(key, &result), "");
    EXPECT_EQ(result, QM_KEY_NONE);
  }
}

// F and f never move the index off the table.
TEST_F(Keys, FftLengthStaysInTheTable) {
  const struct {
    char key;
    // Starting points outside the three entries are pulled back in: -1 goes up to 0, while 7 goes
    // down to 6 and is then held at 2, the last index.
    int before, after;
    const char* message;
  } cases[] = {
      {'F', 1, 2, " -- Increasing fft length.\n"},
      {'F', 2, 2, " -- Increasing fft length.\n"},
      {'f', 1, 0, " -- Decreasing fft length.\n"},
      {'f', 0, 0, " -- Decreasing fft length.\n"},
      {'F', -1, 0, " -- Increasing fft length.\n"},
      {'f', 7, 2, " -- Decreasing fft length.\n"},
  };
  for (const auto& c : cases) {
    g_fftlen = c.before;
    int result = -1;
    EXPECT_EQ(press(c.key, &result), c.message);
    // The result is QM_KEY_FFT even at the ends of the table, where the index doesn't change.
    EXPECT_EQ(result, QM_KEY_FFT);
    EXPECT_EQ(g_fftlen, c.after) << c.key << " at " << c.before;
  }
}

TEST_F(Keys, ListingHas22Lines) {
  g_ubi = 256;  // an index outside the table shows as 0K instead of reading past it
  // Lengths are shown in units of 1024, so 4718592 gives 4608K. The text is compared whole, so a
  // changed label, column or order of lines fails here.
  const std::string expected =
      "  -- fft count                      3\n"
      "  -- current fft                    4608K\n"
      "  -- smallest fft for this exponent 4096K\n"
      "  -- largest fft for this exponent  0K\n"
      "  -- square threads                 256\n"
      "  -- splice threads                 128\n"
      "  -- checkpoint interval            100000\n"
      "  -- report interval                10000\n"
      "  -- error check interval           100\n"
      "  -- error reset percent            85\n"
      "  -- error limit                    40\n"
      "  -- polite flag                    0\n"
      "  -- polite value                   1\n"
      "  -- sleep flag                     0\n"
      "  -- sleep value                    100\n"
      "  -- 64 bit carry flag              0\n"
      "  -- save all checkpoints flag      0\n"
      "  -- device number                  0\n"
      "  -- savefile folder                savefiles\n"
      "  -- ini file                       Quillmont.ini\n"
      "  -- input file                     worktodo.txt\n"
      "  -- results file                   results.txt\n";
  EXPECT_EQ(press('z'), expected);
}

TEST_F(Keys, RefreshReadsTheIniFileAgain) {
  temp_dir dir;
  // With no file to read, both strings fall back to "0" and the interval to 0.
  std::strcpy(g_INIFILE, dir.file("missing.ini").c_str());
  EXPECT_EQ(press('m'), " -- refreshing output format options.\n");
  EXPECT_STREQ(g_output_string, "0");
  EXPECT_STREQ(g_output_header, "0");
  EXPECT_EQ(g_output_interval, 0);

  dir.write("q.ini", "OutputString=%p\nOutputHeader=exponent\n");
  std::strcpy(g_INIFILE, dir.file("q.ini").c_str());
  // The file has no OutputHInterval line, so a 9 that survived would mean that the old value was
  // kept instead of the default.
  g_output_interval = 9;
  press('m');
  EXPECT_STREQ(g_output_string, "%p");
  EXPECT_STREQ(g_output_header, "exponent");
  EXPECT_EQ(g_output_interval, 0);

  // A negative interval gives the built-in line, as at start-up.
  dir.write("q.ini", "OutputString=%p\nOutputHInterval=-3\n");
  press('m');
  EXPECT_EQ(g_output_interval, 0);
}

// Puts `fd` in place of standard input for the life of the object.
class stdin_from {
 public:
  // The original input is duplicated first, because dup2 closes descriptor 0 when it replaces it.
  explicit stdin_from(int fd) : saved_(dup(STDIN_FILENO)) {
    // Bytes that stdio has already buffered from the old input would otherwise be read as keys
    // from the new one.
    __fpurge(stdin);
    dup2(fd, STDIN_FILENO);
    // The end-of-file mark stays on the stream until cleared, so one left by an earlier input
    // could hide the new keys.
    std::clearerr(stdin);
  }
  // Undoes the constructor in the same order. The descriptor passed in stays open and is still the
  // caller's to close.
  ~stdin_from() {
    __fpurge(stdin);
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    std::clearerr(stdin);
  }

 private:
  int saved_;
};

TEST_F(Keys, KeysFromAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    // The inner block puts standard input back before the pipe's read end is closed below.
    stdin_from in(p[0]);
    const int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    // The write end is open and the pipe empty, so a plain blocking read would hang the test here.
    EXPECT_EQ(_kbhit(), 0);  // nothing written yet: no wait
    // Status flags belong to the open pipe and are shared by its duplicates, so a non-blocking
    // mode left behind by the poll would show here.
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL, 0), flags);

    ASSERT_EQ(write(p[1], "T", 1), 1);
    EXPECT_EQ(_kbhit(), 1);
    EXPECT_EQ(_kbhit(), 1);  // the key stays pending until interact takes it
    CaptureStdout();
    EXPECT_EQ(interact(n_test), QM_KEY_NONE);
    EXPECT_EQ(GetCapturedStdout(), " -- checkpoint_iter increased to 200000\n");
    EXPECT_EQ(_kbhit(), 0);

    // A key with result 0 drops what was typed with it; others leave it.
    ASSERT_EQ(write(p[1], "kT", 2), 2);
    EXPECT_EQ(_kbhit(), 1);
    EXPECT_EQ(interact(n_test), QM_KEY_NONE);
    EXPECT_EQ(_kbhit(), 0);
    // Had the T after k been kept and handled, this would be 500000.
    EXPECT_EQ(g_cpi, 200000);

    ASSERT_EQ(write(p[1], "IF", 2), 2);
    ASSERT_EQ(_kbhit(), 1);
    // One capture spans both interact calls, so the comparison also checks the order of the two
    // messages.
    CaptureStdout();
    EXPECT_EQ(interact(n_test), QM_KEY_ERROR);
    ASSERT_EQ(_kbhit(), 1);
    EXPECT_EQ(interact(n_test), QM_KEY_FFT);
    EXPECT_EQ(GetCapturedStdout(), " -- error_limit increased to 41\n -- Increasing fft length.\n");
    EXPECT_EQ(g_fftlen, 2);

    // This closes the last write end. A pipe at its end counts as readable, so _kbhit has to tell
    // that state from a real key, on repeated calls too.
    close(p[1]);
    EXPECT_EQ(_kbhit(), 0);  // end of file: never a key
    EXPECT_EQ(_kbhit(), 0);
  }
  close(p[0]);
}

TEST_F(Keys, KeysFromATerminal) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty";
  {
    stdin_from in(slave);
    termios before{};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    // The test means something only in line mode, where the terminal holds typed characters back
    // until a line end.
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    EXPECT_EQ(_kbhit(), 0);

    // A key without a line end is seen, and the terminal is left as it was.
    ASSERT_EQ(write(master, "Y", 1), 1);
    // Gives the character 20 ms to pass from the master side to the slave side.
    usleep(20000);
    EXPECT_EQ(_kbhit(), 1);
    termios after{};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    CaptureStdout();
    EXPECT_EQ(interact(n_test), QM_KEY_NONE);
    EXPECT_EQ(GetCapturedStdout(), " -- report_iter increased to 20000\n");
    EXPECT_EQ(_kbhit(), 0);
  }
  close(slave);
  close(master);
}

// A test run in the background of its terminal's shell: a poll neither stops it (SIGTTOU,
// SIGTTIN) nor takes the key typed for the foreground.
TEST_F(Keys, NoKeyInTheBackgroundOfTheTerminal) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty";
  // The key is waiting before the job polls, so a result of 0 can't come from an empty terminal.
  ASSERT_EQ(write(master, "T", 1), 1);
  // The session is set up in a child: setsid would take the test program away from its own
  // terminal, and it fails for a process that already leads its group.
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    // The session's leader holds the terminal and stays its foreground.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(10);
    const pid_t job = fork();
    if (job == 0) {
      // In its own group the job no longer belongs to the terminal's foreground group, which
      // remains the leader's.
      setpgid(0, 0);  // a background job of that terminal
      dup2(slave, STDIN_FILENO);
      // _exit skips the exit handlers and the flushing of stdio buffers copied by fork, so the
      // test's pending output isn't written twice.
      _exit(_kbhit() == 0 ? 0 : 11);
    }
    int status = 0;
    // Without WUNTRACED this would wait forever for a job stopped by a terminal signal, the very
    // failure looked for.
    waitpid(job, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      // SIGKILL ends a stopped process as well, and the second waitpid collects it.
      kill(job, SIGKILL);
      waitpid(job, &status, 0);
      _exit(12);
    }
    // Hands the job's own code on to the test; 13 means that a signal ended the job.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 13);
  }
  int status = 0;
  waitpid(leader, &status, 0);
  close(master);
  close(slave);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no terminal, 11: a key, 12: stopped";
}

}  // namespace
