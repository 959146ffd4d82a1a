// A quit request that is already pending when the test driver reaches an iteration: the
// state it saves, including the one written at the very last iteration, and the resume
// from that state. In-process, so that the request comes at an exact iteration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "config/ini.h"
#include "device/device.h"
#include "device/fft_lengths.h"
#include "e2e/ll_run.h"
#include "residue/checkpoint.h"
#include "residue/results.h"
#include "run/driver.h"
#include "settings_reset.h"

namespace {

constexpr int q = 7507;

class DriverQuit : public settings_reset {
 protected:
  char cwd_[4096] = {};

  void SetUp() override {
    settings_reset::SetUp();
    write_ini(quick_ini(2000, 100000));
    process_options();
    init_device(0, 0);
    g_fft_count = 0;
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
  }
  void TearDown() override {
    g_qu = 0;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    ASSERT_EQ(chdir(cwd_), 0);
  }
};

TEST_F(DriverQuit, SavesTheNextFullStateAndTheResumeEndsWithTheResult) {
  struct row {
    int next;      // of the checkpoint the test starts from; 1: no checkpoint at all
    int saved;     // next iteration of the checkpoint the quit writes
  };
  // Between reports one more squaring is made first; a report iteration is saved as it is;
  // the last iteration leaves q - 1, from which nothing is left to square.
  for (const row r : {row{1, 3}, row{2000, 2001}, row{q - 2, q - 1}}) {
    SCOPED_TRACE(r.next);
    rm_checkpoint(q);
    if (r.next > 1) write_oracle_checkpoint(dir, q, 1024, r.next);
    g_qu = 1;
    EXPECT_EQ(check(q), 0);
    EXPECT_FALSE(dir.exists("results.txt"));

    unsigned* record = read_checkpoint(q);
    const int b = checkpoint_residue_words(q);
    EXPECT_EQ(static_cast<int>(record[b + CP_NEXT]), r.saved);
    const int offset = static_cast<int>(record[b + CP_OFFSET]);
    ASSERT_GE(offset, 0);
    ASSERT_LT(offset, q);
    big saved;
    mpz_import(saved, static_cast<size_t>(b), -1, sizeof(unsigned), 0, 0, record);
    const big s = ll_term(q, r.saved - 1);
    EXPECT_EQ(mpz_cmp(saved, rotate_left(s, q, offset)), 0);
    std::free(record);
  }

  g_qu = 0;
  EXPECT_EQ(check(q), 0);
  EXPECT_EQ(dir.read("results.txt").substr(0, 31),
            "M( 7507 )C, " + hex64(ll_residue(q)) + ",");
  // The last state is saved until the assignment is gone.
  EXPECT_TRUE(dir.exists("c7507"));
  release_checkpoints();
  EXPECT_FALSE(dir.exists("c7507"));
}

TEST(ErrorLimit, FollowsTheLimitAndTheInterval) {
  struct row {
    int el, ei;
    float limit;
  };
  for (const row r : {row{40, 1, 0.4f}, row{40, 10, 0.375f}, row{40, 100, 0.35f},
                      row{40, 1000, 0.325f}, row{47, 100, 0.41125f}})
    EXPECT_NEAR(error_limit(r.el, r.ei), r.limit, 1e-6) << r.el << " " << r.ei;
}

}  // namespace
