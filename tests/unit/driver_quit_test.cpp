// A quit request that is already pending when the test driver starts, and the resume from
// the state it leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "config/ini.h"
#include "core/fft_lengths.h"
#include "device/device.h"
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
    std::signal(SIGHUP, SIG_DFL);
    ASSERT_EQ(chdir(cwd_), 0);
  }
};

// A quit request pending when the test starts is honoured right after the set-up: nothing
// is squared, no checkpoint is written, and the files on disk stay as they were. (The
// state saved by a quit at an exact iteration is an end-to-end test, QuitAt.)
TEST_F(DriverQuit, PendingAtTheStartComputesNothingAndTheResumeEndsWithTheResult) {
  // The next iteration of the checkpoint the test starts from; 1: no checkpoint at all.
  for (const int next : {1, 2000, q - 1}) {
    SCOPED_TRACE(next);
    rm_checkpoint(q);
    if (next > 1) {
      write_oracle_checkpoint(dir, q, 1024, 1001);
      write_oracle_checkpoint(dir, q, 1024, next);
    }
    const std::string primary = dir.read("c7507"), backup = dir.read("t7507");
    g_qu = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(q), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Iteration "), std::string::npos) << out;
    EXPECT_NE(out.find(" Estimated time spent so far: "), std::string::npos) << out;
    EXPECT_FALSE(dir.exists("results.txt"));
    EXPECT_EQ(dir.exists("c7507"), next > 1);
    EXPECT_EQ(dir.read("c7507"), primary);
    EXPECT_EQ(dir.read("t7507"), backup);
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
