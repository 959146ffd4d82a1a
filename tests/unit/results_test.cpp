// The result record: the line in the results file, the summary, what happens to the
// checkpoints, and the lock around the results file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/layout.h"
#include "device/fft_lengths.h"
#include "residue/results.h"
#include "run/settings.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

constexpr int kQ = 9941, kN = 1024;

// q 9941 on 1K in a fresh directory; `device` holds the digits finish() puts on the device.
class Results : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd = fs::current_path();
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (int j = 0; j < kN; ++j)
      if (start(j + 1) - start(j) == kQ / kN + 1) size_words[j / 32] |= 1u << (j % 32);
    saved_size1 = g_size1;
    saved_xint = g_xint;
    g_size1 = size_words.data();
    ASSERT_EQ(cudaMalloc(&g_xint, sizeof(int) * kN), cudaSuccess);
    std::strcpy(g_RESULTSFILE, "results.txt");
    g_AID[0] = '\0';
    g_fft_count = 7;
    dir.write("c9941", "primary");
    dir.write("t9941", "backup");
  }
  void TearDown() override {
    cudaFree(g_xint);
    g_size1 = saved_size1;
    g_xint = saved_xint;
    fs::current_path(old_cwd);
  }
  static long long start(int j) { return (static_cast<long long>(kQ) * j + kN - 1) / kN; }

  // Finishes the test with offset 17 after 3725.5 s in all; returns standard output.
  std::string finish() {
    timeval mark{};
    gettimeofday(&mark, nullptr);
    mark.tv_sec -= 2;  // two seconds since the last report
    EXPECT_EQ(cudaMemcpy(g_xint, device.data(), sizeof(int) * kN, cudaMemcpyHostToDevice),
              cudaSuccess);
    testing::internal::CaptureStdout();
    write_result(kQ, kN, 17, host.data(), 3'723'500'000ULL, mark);
    return testing::internal::GetCapturedStdout();
  }

  temp_dir dir;
  fs::path old_cwd;
  std::vector<unsigned> size_words = std::vector<unsigned>(kN / 32, 0u);
  std::vector<int> device = std::vector<int>(kN, 0);
  std::vector<int> host = std::vector<int>(kN, -1);
  unsigned* saved_size1 = nullptr;
  int* saved_xint = nullptr;
};

TEST_F(Results, CompositeAndPrimeRecordsAndSummaries) {
  struct {
    const char* what;
    bool prime;
    const char* aid;
    const char* line;
    const char* summary;
  } cases[] = {
      {"composite with AID", false, "0123456789ABCDEF0123456789ABCDEF",
       "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta, "
       "AID: 0123456789ABCDEF0123456789ABCDEF\n",
       "M( 9941 )C, 0x0000000000000001, 1K, Quillmont v2.06beta"},
      {"composite, AID n/a", false, "n/a",
       "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )C, 0x0000000000000001, 1K, Quillmont v2.06beta"},
      {"composite, AID beginning with N/A", false, "N/A-later",
       "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )C, 0x0000000000000001, 1K, Quillmont v2.06beta"},
      {"prime from the command line", true, "",
       "M( 9941 )P, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )P, n = 1K, Quillmont v2.06beta"},
  };
  std::string file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("c9941", "primary");
    dir.write("t9941", "backup");
    std::strcpy(g_AID, c.aid);
    // X = 2^17 with offset 17 is R = 1; all zeros is R = 0.
    std::fill(device.begin(), device.end(), 0);
    if (!c.prime) device[1] = 1 << 7;  // digit 1 holds bits 10 ... 19
    g_fft_count = 7;

    EXPECT_EQ(finish(), std::string(c.summary) + ", estimated total time = 1:02:05\n\n\n\n");
    file += c.line;
    EXPECT_EQ(dir.read("results.txt"), file);
    EXPECT_EQ(host, device);
    EXPECT_EQ(dir.exists("c9941"), c.prime);
    EXPECT_EQ(dir.exists("t9941"), c.prime);
    EXPECT_EQ(g_fft_count, 0);
    EXPECT_FALSE(dir.exists("results.txt.lck"));
  }
}

TEST_F(Results, WaitsForTheLockOfTheResultsFile) {
  dir.write("results.txt.lck", "");
  std::thread other([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::remove(dir.file("results.txt.lck"));
  });
  testing::internal::CaptureStderr();
  const std::string out = finish();
  other.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "results.txt is locked, waiting ...\n");
  EXPECT_NE(out.find("Locked results.txt\n"), std::string::npos);
  EXPECT_EQ(dir.read("results.txt"), "M( 9941 )P, offset = 17, n = 1K, Quillmont v2.06beta\n");
  EXPECT_FALSE(dir.exists("results.txt.lck"));
}

// A quit request while the record waits for the lock: the test is not finished as far as
// the files go, so neither the record nor the removal of the checkpoints happens.
TEST_F(Results, QuitWhileWaitingForTheLockWritesNothingAndKeepsTheCheckpoints) {
  struct sigaction quit {};
  quit.sa_handler = [](int) { g_qu = 1; };
  sigemptyset(&quit.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &quit, nullptr), 0);
  dir.write("results.txt.lck", "");
  device[1] = 1 << 7;  // composite, whose checkpoints would go
  // Should the quit not end the wait, the lock goes after a second, so that the test ends.
  std::thread other([this, main = pthread_self()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(main, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fs::remove(dir.file("results.txt.lck"));
  });
  testing::internal::CaptureStderr();
  const std::string out = finish();
  other.join();
  const int quit_flag = g_qu;
  g_qu = 0;
  std::signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "results.txt is locked, waiting ...\n");
  EXPECT_EQ(quit_flag, 1);
  EXPECT_EQ(out, "\n\n");
  EXPECT_FALSE(dir.exists("results.txt"));
  EXPECT_TRUE(dir.exists("c9941") && dir.exists("t9941"));
}

TEST_F(Results, UnwritableResultsFileEndsWithStatusOneAndKeepsTheCheckpoints) {
  std::strcpy(g_RESULTSFILE, "no-such-folder/results.txt");
  device[1] = 1 << 7;
  EXPECT_EXIT(finish(), testing::ExitedWithCode(1),
              "Cannot write results to no-such-folder/results.txt\n\n");
  EXPECT_TRUE(dir.exists("c9941") && dir.exists("t9941"));
}

}  // namespace
