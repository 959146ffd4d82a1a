// The Jacobi check of saved states: a silent error (a flipped digit bit) is found, the test
// goes back to the last verified state and ends with GMP's residue; a kill between the
// failed check and the rollback loses nothing; an error that comes back every time stops
// the test with the assignment and its checkpoints kept.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "ll_run.h"
#include "support/json.h"

namespace {

constexpr int q = 20011;  // composite, 1K
const std::string qs = std::to_string(q);

// Reports and checkpoints every 1000 iterations, a check every 2000 from the resumed state
// at 1000: at 3000, 5000, ...
std::string jacobi_ini() { return quick_ini(1000, 1000) + "JacobiIterations=2000\n"; }

// The symbol at iteration `to` of the state that a flip of digit 0 after iteration `at`
// leaves, for either direction of the flip (the digit's bit 0 set or clear: -1 or +1),
// at offset 0, where digit 0 is worth 1.
int symbol_after_flip(int at, int delta, int to) {
  const big m = mersenne(q);
  big s = ll_term(q, at);
  if (delta > 0) mpz_add_ui(s, s, 1);
  else mpz_sub_ui(s, s, 1);
  mpz_mod(s, s, m);
  for (int k = at + 1; k <= to; ++k) ll_step(s, q, m);
  mpz_sub_ui(s, s, 2);
  mpz_mod(s, s, m);
  return mpz_jacobi(s, m);
}

// The first iteration after 3000 whose flip the check of iteration 5000 sees whichever
// way the bit goes. About half of all flips leave the symbol at -1 and pass unseen: the
// check finds about half of all silent errors, which is what it promises.
int detected_flip() {
  for (int at = 3001; at < 5000; ++at)
    if (symbol_after_flip(at, 1, 5000) != -1 && symbol_after_flip(at, -1, 5000) != -1) return at;
  return -1;
}

// A test resumed at iteration 1001 from a state of GMP's at offset 0, so that the offset
// stays 0 and the flipped digit's weight is known.
void prepare(const temp_dir& d) {
  d.write("Quillmont.ini", jacobi_ini());
  d.write("worktodo.txt", "Test=" + qs + "\n");
  write_oracle_checkpoint(d, q, 1024, 1001);
}

const std::string& residue() {
  static const std::string r = hex64(ll_residue(q));
  return r;
}

const std::string failed_line =
    "M20011, iteration 5000: Jacobi check failed, going back to iteration 3001.\n";

TEST(Jacobi, FlippedBitIsFoundRolledBackAndTheRecordIsRight) {
  const int at = detected_flip();
  ASSERT_GT(at, 0);
  temp_dir d;
  prepare(d);
  const run_result r =
      run_qm(d, {}, quick_options({"QM_FAULT=flip=" + std::to_string(at)}));
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the queue is empty afterwards
  EXPECT_EQ(count_of(r.out, "Jacobi check failed"), 1) << r.out;
  const size_t failed = r.out.find(failed_line);
  ASSERT_NE(failed, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Continuing M20011 @ iteration 3001 with fft length 1K", failed),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(composite_summary(q, 1, ll_residue(q))), std::string::npos) << r.out;
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C, " + residue()), 1)
      << d.read("results.txt");
  EXPECT_EQ(d.read("worktodo.txt"), "");
  // The JSON record counts the failed check; the start offset was GMP's 0.
  const std::string json = d.read("results.json.txt");
  EXPECT_TRUE(json_valid(json)) << json;
  EXPECT_EQ(masked_timestamp(json), expected_json_line({q, ll_residue(q), 1024, 0, 0, 1}));
}

TEST(Jacobi, StatesWithoutErrorsAreNeverFlagged) {
  temp_dir d;
  prepare(d);
  d.write("Quillmont.ini", quick_ini(1000, 1000) + "JacobiIterations=1000\n");
  const run_result r = run_qm(d, {}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out.find("Jacobi"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Jacobi"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C, " + residue()), 1);
}

// Killed right after the failed check: the checkpoints written since the error fail the
// check when the next run reads them, and it goes back to the verified file.
TEST(Jacobi, KillAfterTheFailedCheckLosesNothing) {
  const int at = detected_flip();
  ASSERT_GT(at, 0);
  temp_dir d;
  prepare(d);
  run_options o = quick_options({"QM_FAULT=flip=" + std::to_string(at)});
  o.signal_after_output = SIGKILL;
  o.signal_when = "Jacobi check failed";
  const run_result killed = run_qm(d, {}, o);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  EXPECT_TRUE(d.exists("v" + qs));

  const run_result r = run_qm(d, {}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("fails the Jacobi check."), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Continuing M20011 @ iteration "), std::string::npos) << r.out;
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C, " + residue()), 1)
      << d.read("results.txt");
  EXPECT_FALSE(d.exists("v" + qs));  // a composite result removes every checkpoint
}

// The same error after every rollback is not the test's to mend.
TEST(Jacobi, ThreeFailuresFromOneStateStopTheTest) {
  const int at = detected_flip();
  ASSERT_GT(at, 0);
  temp_dir d;
  prepare(d);
  const run_result r =
      run_qm(d, {}, quick_options({"QM_FAULT=flip=" + std::to_string(at) + ":3"}));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, failed_line), 3) << r.out;
  EXPECT_NE(r.out.find("M20011: the Jacobi check failed 3 times after iteration 3000. The test "
                       "stops here; the assignment and its checkpoints are kept.\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(d.exists("results.txt"));
  EXPECT_EQ(d.read("worktodo.txt"), "Test=" + qs + "\n");
  EXPECT_TRUE(d.exists("c" + qs));
  EXPECT_TRUE(d.exists("v" + qs));
}

// The check of a resumed state takes tens of seconds at 77 million bits (minutes at the
// longest lengths): a quit while it runs ends the program at once, with the checkpoints
// as they were.
TEST(JacobiSlow, SlowQuitDuringTheResumedStatesCheckIsAnsweredAtOnce) {
  const std::string big = "77232917";  // 4320K
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(10, 10));
  ASSERT_EQ(run_qm(d, {big}, quick_options({"QM_FAULT=term=25"})).status, 0);
  const std::string primary = d.read("c" + big), backup = d.read("t" + big);
  ASSERT_FALSE(primary.empty());
  // The program is well into the check three seconds after its start.
  const auto start = std::chrono::steady_clock::now();
  const run_result r = run_program(
      "/bin/sh", {"-c", std::string(QM_BINARY) + " " + big + " & sleep 3; kill -INT $!; wait $!"},
      d.path, quick_options());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(seconds, 12.0) << r.out << r.err;  // 25 s when the check ran to its end
  EXPECT_EQ(r.out.find("Continuing"), std::string::npos) << r.out;
  EXPECT_EQ(d.read("c" + big), primary);
  EXPECT_EQ(d.read("t" + big), backup);
}

}  // namespace
