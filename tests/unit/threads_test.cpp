// Thread counts of the squaring step: the thread file and the device's launch limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/settings.h"
#include "core/fft_lengths.h"
#include "device/device.h"
#include "device/threads.h"
#include "support/run.h"

namespace {

using testing::ExitedWithCode;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr int n4608K = 4718592;  // 2^19 * 9

class Threads : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::strcpy(g_dev.name, "Test GPU");
    g_dev.maxThreadsPerBlock = 1024;
    g_dev.maxGridSize[0] = 2147483647;
    g_th = -1;
    g_thr[0] = 256;
    g_thr[1] = 128;
  }
  void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }

  // Runs init_threads(n) and keeps what it printed.
  void run(int n) {
    CaptureStdout();
    CaptureStderr();
    init_threads(n);
    out = GetCapturedStdout();
    err = GetCapturedStderr();
  }

  temp_dir dir;
  std::string out, err;
  char cwd_[4096];
};

TEST_F(Threads, CorrectsCountsFor4608K) {
  g_thr[0] = 100;
  g_thr[1] = 24;
  run(n4608K);
  EXPECT_EQ(g_thr[0], 128);
  EXPECT_EQ(g_thr[1], 32);
  EXPECT_EQ(err,
            "threads[0] = 100 must be a power of two, changing to 128.\n"
            "threads[1] = 24 must be at least 32, changing to 32.\n");
  EXPECT_EQ(out, "Using threads: square 128, splice 32.\n");
}

TEST_F(Threads, RangeAndPowerOfTwo) {
  const struct { int in, out; } cases[] = {
      {32, 32}, {1024, 1024}, {33, 32}, {95, 64}, {96, 128}, {2000, 1024}, {1, 32}, {-7, 32},
  };
  for (const auto& c : cases) {
    g_thr[0] = 256;
    g_thr[1] = c.in;
    run(n4608K);
    EXPECT_EQ(g_thr[1], c.out) << c.in;
  }
  g_thr[1] = 2000;
  run(n4608K);
  EXPECT_EQ(err, "threads[1] = 2000 must be no more than 1024, changing to 1024.\n");

  // A device with fewer than 32 threads a block.
  g_dev.maxThreadsPerBlock = 16;
  g_dev.maxGridSize[0] = 1 << 30;
  g_thr[0] = 4;
  g_thr[1] = 4;
  EXPECT_EXIT(init_threads(n4608K), ExitedWithCode(2), "The fft 4608K is too big for this device\\.");
}

// threads[0] must divide n / 4 and keep the block count within the grid.
TEST_F(Threads, SquareThreadsFollowTheLength) {
  g_thr[0] = 512;
  run(1024);  // v = 10: at most 256
  EXPECT_EQ(g_thr[0], 256);
  EXPECT_EQ(err,
            "fft length 1024 must be divisible by 4 * threads[0] = 2048\n"
            "Decreasing threads[0] to 256\n");

  g_dev.maxGridSize[0] = 16383;  // 4M / 2^9 fits: at least 128
  g_thr[0] = 64;
  run(4194304);
  EXPECT_EQ(g_thr[0], 128);
  EXPECT_EQ(err,
            "fft length / (4 * threads[0]) = 16384 must be less than the max block size = 16383\n"
            "Increasing threads[0] to 128\n");
}

TEST_F(Threads, LengthsTheDeviceCannotRun) {
  EXPECT_EXIT(init_threads(n4608K + 1), ExitedWithCode(2),
              "An fft of that size must be divisible by 128\n");
  EXPECT_EXIT(init_threads(0), ExitedWithCode(2), "An fft of that size must be divisible by 128\n");
  g_dev.maxGridSize[0] = 65535;
  EXPECT_EXIT(init_threads(65536 * 1024), ExitedWithCode(2),
              "The fft 65536K is too big for this device\\.");
  // 2^9 * 98305: the grid takes it only as blocks of 2^10 digits, which do not divide it.
  EXPECT_EXIT(init_threads(98305 * 512), ExitedWithCode(2),
              "An fft of that size must be divisible by 1024\n");
}

TEST_F(Threads, ThreadFileLastLineWins) {
  dir.write("Test GPU threads.txt",
            " 4608   64   32    9.00000\n"
            " 4096  512  512    8.00000\n"
            "not a line of counts\n"
            " 4608  512  256    7.50000\n");
  run(n4608K);
  EXPECT_EQ(g_thr[0], 512);
  EXPECT_EQ(g_thr[1], 256);
  EXPECT_EQ(out, "Using threads: square 512, splice 256.\n");
  EXPECT_FALSE(dir.exists("Test GPU threads.txt.lck"));

  // "-threads" on the command line wins over the file.
  g_th = 0;
  g_thr[0] = 128;
  g_thr[1] = 64;
  run(n4608K);
  EXPECT_EQ(g_thr[0], 128);
  EXPECT_EQ(g_thr[1], 64);
}

TEST_F(Threads, DamagedThreadFileCorrected) {
  dir.write("Test GPU threads.txt", " 4608    0    0    1.00000\n");
  run(n4608K);
  EXPECT_EQ(g_thr[0], 32);
  EXPECT_EQ(g_thr[1], 32);
}

// A long device name gives its own file name, not the first 31 characters of it.
TEST_F(Threads, LongDeviceNameIsNotCutShort) {
  const std::string name = "A device name longer than thirty-one characters";
  std::strcpy(g_dev.name, name.c_str());
  dir.write((name + " threads.txt").substr(0, 31), " 4608   64   64    1.00000\n");
  dir.write(name + " threads.txt", " 4608  512  128    1.00000\n");
  run(n4608K);
  EXPECT_EQ(g_thr[0], 512);
  EXPECT_EQ(g_thr[1], 128);
}

}  // namespace
