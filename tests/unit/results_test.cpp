// The result record: the line in the results file, the summary, what happens to the
// checkpoints, the lock around the results file, and the JSON record beside it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "core/fft_lengths.h"
#include "core/layout.h"
#include "residue/results.h"
#include "support/json.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

constexpr int kQ = 9941, kN = 1024;

// q 9941 on 1K in a fresh directory; `digits` holds the final digits finish() records.
class Results : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd = fs::current_path();
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (int j = 0; j < kN; ++j)
      if (start(j + 1) - start(j) == kQ / kN + 1) size_words[j / 32] |= 1u << (j % 32);
    saved_size1 = g_size1;
    g_size1 = size_words.data();
    std::strcpy(g_RESULTSFILE, "results.txt");
    g_JSONFILE[0] = '\0';
    g_test_errors = {0, 0};
    g_AID[0] = '\0';
    g_fft_count = 7;
    dir.write("c9941", "primary");
    dir.write("t9941", "backup");
  }
  void TearDown() override {
    g_size1 = saved_size1;
    fs::current_path(old_cwd);
  }
  static long long start(int j) { return (static_cast<long long>(kQ) * j + kN - 1) / kN; }

  // Finishes the test with offset 17 after 3725.5 s in all; returns standard output.
  std::string finish() {
    timeval mark = steady_now();
    mark.tv_sec -= 2;  // two seconds since the last report
    testing::internal::CaptureStdout();
    write_result(kQ, kN, 17, digits.data(), 3'723'500'000ULL, mark);
    return testing::internal::GetCapturedStdout();
  }

  temp_dir dir;
  fs::path old_cwd;
  std::vector<unsigned> size_words = std::vector<unsigned>(kN / 32, 0u);
  std::vector<int> digits = std::vector<int>(kN, 0);
  unsigned* saved_size1 = nullptr;
};

TEST_F(Results, CompositeAndPrimeRecordsAndSummaries) {
  enum state { one, zero, all_ones, zero_low_bits };
  struct {
    const char* what;
    state digits;
    const char* aid;
    const char* line;
    const char* summary;
  } cases[] = {
      {"composite with AID", one, "0123456789ABCDEF0123456789ABCDEF",
       "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta, "
       "AID: 0123456789ABCDEF0123456789ABCDEF\n",
       "M( 9941 )C, 0x0000000000000001, 1K, Quillmont v2.06beta"},
      {"composite, AID n/a", one, "n/a",
       "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )C, 0x0000000000000001, 1K, Quillmont v2.06beta"},
      {"composite, AID beginning with N/A", one, "N/A-later",
       "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )C, 0x0000000000000001, 1K, Quillmont v2.06beta"},
      {"prime from the command line", zero, "",
       "M( 9941 )P, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )P, n = 1K, Quillmont v2.06beta"},
      {"prime, the state 2^q - 1", all_ones, "",
       "M( 9941 )P, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )P, n = 1K, Quillmont v2.06beta"},
      // Primality is the whole state's, not its low 64 bits'.
      {"composite whose low 64 bits are 0", zero_low_bits, "",
       "M( 9941 )C, 0x0000000000000000, offset = 17, n = 1K, Quillmont v2.06beta\n",
       "M( 9941 )C, 0x0000000000000000, 1K, Quillmont v2.06beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.file("results.txt"));  // the same record twice is stored once
    dir.write("c9941", "primary");
    dir.write("t9941", "backup");
    std::strcpy(g_AID, c.aid);
    // X = 2^17 with offset 17 is R = 1; all zeros is R = 0, and so is 2^q - 1.
    std::fill(digits.begin(), digits.end(), 0);
    if (c.digits == one) digits[1] = 1 << 7;  // digit 1 holds bits 10 ... 19
    if (c.digits == zero_low_bits) digits[500] = 1;
    if (c.digits == all_ones)
      for (int j = 0; j < kN; ++j)
        digits[j] = static_cast<int>((1LL << (start(j + 1) - start(j))) - 1);
    const bool prime = c.digits == zero || c.digits == all_ones;
    g_fft_count = 7;

    EXPECT_EQ(finish(), std::string(c.summary) + ", estimated total time = 1:02:05\n\n\n\n");
    EXPECT_EQ(dir.read("results.txt"), c.line);
    // A composite's checkpoints wait for release_checkpoints (after the work file).
    EXPECT_TRUE(dir.exists("c9941") && dir.exists("t9941"));
    EXPECT_EQ(g_kept_checkpoints, prime ? 0 : 9941);
    release_checkpoints();
    EXPECT_EQ(dir.exists("c9941"), prime);
    EXPECT_EQ(dir.exists("t9941"), prime);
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
  digits[1] = 1 << 7;  // composite, whose checkpoints would go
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
  // The summary still shows the residue; the quit then ends the call.
  EXPECT_EQ(out, "M( 9941 )C, 0x0000000000000001, 1K, Quillmont v2.06beta, estimated total time = "
                 "1:02:05\n\n\n\n");
  EXPECT_FALSE(dir.exists("results.txt"));
  EXPECT_TRUE(dir.exists("c9941") && dir.exists("t9941"));
}

// A record that cannot be stored is tried again until it is, or until a quit: the
// result is never lost on the way (once: "Cannot write results" and status 1, the residue
// in no file). Retries every second here (QM_RESULTS_RETRY).
TEST_F(Results, UnwritableResultsFileIsTriedAgainUntilTheRecordIsStored) {
  setenv("QM_RESULTS_RETRY", "1", 1);
  std::strcpy(g_RESULTSFILE, "later/results.txt");
  g_JSONFILE[0] = '\0';
  digits[1] = 1 << 7;
  std::thread mend([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::create_directory(dir.file("later"));
  });
  testing::internal::CaptureStderr();
  finish();
  mend.join();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string told =
      "Cannot write results to later/results.txt: No such file or directory\n"
      "The record, kept until it can be written (a try every 1 s):\n"
      "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta\n";
  EXPECT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(err.find(told, err.find(told) + 1), std::string::npos) << err;  // once
  EXPECT_EQ(dir.read("later/results.txt"),
            "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta\n");
  EXPECT_EQ(g_kept_checkpoints, 9941);
  EXPECT_TRUE(dir.exists("c9941") && dir.exists("t9941"));
  unsetenv("QM_RESULTS_RETRY");
}

TEST_F(Results, QuitWhileTheRecordCannotBeStoredKeepsTheTest) {
  setenv("QM_RESULTS_RETRY", "60", 1);
  g_kept_checkpoints = 0;
  std::strcpy(g_RESULTSFILE, "no-such-folder/results.txt");
  digits[1] = 1 << 7;
  std::thread quit([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_qu = 1;
  });
  testing::internal::CaptureStderr();
  finish();
  quit.join();
  testing::internal::GetCapturedStderr();
  g_qu = 0;
  EXPECT_EQ(g_kept_checkpoints, 0);
  EXPECT_TRUE(dir.exists("c9941") && dir.exists("t9941"));
  unsetenv("QM_RESULTS_RETRY");
}

TEST_F(Results, JsonRecordFollowsTheTextRecord) {
  std::strcpy(g_JSONFILE, "out.json");
  // Nine hours east of UTC, so that a local time stamp would show.
  const char* zone = std::getenv("TZ");
  const std::string old_zone = zone ? zone : "";
  setenv("TZ", "QMT-9", 1);
  tzset();
  // Composite with an ID that needs escaping, error counts past their code fields.
  std::strcpy(g_AID, "a\"b\\c\x01\x1f\xC3\x9C");
  g_test_errors = {70, 20};
  digits[1] = 1 << 7;
  finish();
  // Prime, with an ID that is none.
  std::strcpy(g_AID, "n/a");
  g_test_errors = {1, 0};
  std::fill(digits.begin(), digits.end(), 0);
  finish();
  if (zone) setenv("TZ", old_zone.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  EXPECT_EQ(dir.read("results.txt"),
            "M( 9941 )C, 0x0000000000000001, offset = 17, n = 1K, Quillmont v2.06beta, AID: "
            "a\"b\\c\x01\x1f\xC3\x9C\n"
            "M( 9941 )P, offset = 17, n = 1K, Quillmont v2.06beta\n");
  const std::string json = dir.read("out.json");
  const size_t end = json.find('\n') + 1;
  const std::string composite = json.substr(0, end), prime = json.substr(end);
  // The offset before iteration 1 is 2 * 17: the offset doubles every iteration.
  EXPECT_EQ(masked_timestamp(composite),
            expected_json_line({9941, 1, 1024, 34, 70, 20, R"("a\"b\\c\u0001\u001f)" "\xC3\x9C\""}));
  EXPECT_NE(composite.find(R"("error-code":"00F03F00")"), std::string::npos);
  EXPECT_EQ(masked_timestamp(prime), expected_json_line({9941, 0, 1024, 34, 1, 0, ""}));
  EXPECT_TRUE(json_valid(composite));
  EXPECT_TRUE(json_valid(prime));

  // The time stamp is UTC, whatever the local zone.
  std::string stamp;
  masked_timestamp(prime, &stamp);
  tm utc{};
  ASSERT_TRUE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &utc)) << stamp;
  EXPECT_LT(std::abs(timegm(&utc) - std::time(nullptr)), 60) << stamp;
  EXPECT_FALSE(dir.exists("out.json.lck"));
}

TEST_F(Results, NoJsonFileWhenOffAndAFailedOneKeepsTheTextRecord) {
  digits[1] = 1 << 7;
  finish();
  release_checkpoints();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  std::strcpy(g_JSONFILE, "no-such-folder/results.json.txt");
  digits[1] = 1 << 8;  // another result: the same one is stored only once
  testing::internal::CaptureStderr();
  finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot write the JSON result to no-such-folder/results.json.txt: No such file or "
            "directory\n");
  EXPECT_EQ(count_lines(dir.read("results.txt")), 2);
  EXPECT_FALSE(dir.exists("results.txt.lck"));
  EXPECT_EQ(g_fft_count, 0);
}

// A JSON "file" that cannot be synced (/dev/null, a pipe to a reader) takes its record as
// it is: no error, nothing cut off.
TEST_F(Results, JsonRecordToASpecialFileIsNoFailure) {
  std::strcpy(g_JSONFILE, "/dev/null");
  digits[1] = 1 << 7;
  testing::internal::CaptureStderr();
  finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(count_lines(dir.read("results.txt")), 1);
}

TEST(JsonCheck, AcceptsOnlyStrictJson) {
  for (const char* ok : {"{}", " {\"a\":[1,-0.5e+3,true,null,\"\\u00e9\\n\"]} ", "0", "[{}]"})
    EXPECT_TRUE(json_valid(ok)) << ok;
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1,]", "{a:1}", "01", "-", "1.", "\"\t\"",
                          "\"\\x\"", "\"\\u12g4\"", "\"open", "{} {}", "tru", "{\"a\" 1}"})
    EXPECT_FALSE(json_valid(bad)) << bad;
}

}  // namespace
