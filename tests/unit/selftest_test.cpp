// The residue self-test's tables against GMP, and its verdicts on wrong expectations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/ini.h"
#include "core/fft_lengths.h"
#include "device/device.h"
#include "run/selftest.h"
#include "settings_reset.h"
#include "support/oracle.h"

namespace {

TEST(SelftestTables, ListsHaveTheirSizesAndAscendingExponents) {
  for (int mode : {0, 1}) {
    const auto list = selftest_list(mode);
    EXPECT_EQ(list.size(), mode == 0 ? 20u : 92u);
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].q, list[i].q);
  }
  EXPECT_EQ(selftest_list(7).size(), 92u);
}

// The expected residue is s_10000 of the Lucas-Lehmer sequence, low 64 bits.
TEST(SelftestTables, SmallEntriesAgreeWithGmp) {
  std::vector<selftest_entry> entries;
  for (int mode : {0, 1}) {
    const auto list = selftest_list(mode);
    entries.insert(entries.end(), list.begin(), list.begin() + (mode == 0 ? 1 : 2));
  }
  for (const selftest_entry& e : entries) {
    SCOPED_TRACE(e.q);
    const big s = ll_term(e.q, 10000);
    EXPECT_EQ(low64(s), e.residue);
  }
}

class Selftest : public settings_reset {
 protected:
  char cwd_[4096] = {};
  void SetUp() override {
    settings_reset::SetUp();
    write_ini("RoundoffTest=0\n");
    process_options();
    g_rt = 0;  // no checkpoint files are read
    init_device(0, 0);
    g_fft_count = 0;
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);  // no FFT-length file of another test
  }
  void TearDown() override {
    g_fft_count = 0;
    ASSERT_EQ(chdir(cwd_), 0);
  }
};

TEST_F(Selftest, MismatchesAreCountedAndNamed) {
  struct row {
    std::vector<selftest_entry> list;
    int failures;
    std::string mismatch;  // a line of standard output
    std::string err;
  };
  // (A passing list is run end to end, where standard error must stay free of verdicts.)
  const std::vector<row> rows = {
      {{{22133, 0x0123456789abcdef}},
       1,
       "Expected residue [0123456789abcdef] does not match actual residue [b3ed67a5d4be2a9f]\n\n",
       "Error: There was a bad selftest!\n"},
      {{{22133, 1}, {22133, 2}},
       2,
       "Expected residue [0000000000000002] does not match actual residue [b3ed67a5d4be2a9f]\n\n",
       "Error: There were 2 bad selftests!\n"},
  };
  for (const row& r : rows) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int failures = run_selftests(r.list);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures, r.failures);
    EXPECT_EQ(err, r.err);
    EXPECT_NE(out.find("Starting self test M22133 fft length = 1K\n"
                       "Iteration 10000 / 22133, 0xb3ed67a5d4be2a9f, 1K, "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(r.mismatch), std::string::npos) << out;
    EXPECT_EQ(out.find("This residue is correct."), std::string::npos) << out;
  }
  EXPECT_EQ(g_ei, 1);
}

}  // namespace
