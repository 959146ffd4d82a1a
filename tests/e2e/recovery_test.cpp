// Recovery from what goes wrong during a test: quit signals, damaged checkpoints,
// round-off errors (every row of the recovery table, driven through the stand-in's
// QM_FAULT "err=" seam) and device faults.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <regex>
#include <string>

#include "ll_run.h"

namespace {

// M20011 is composite and may use 1K (its usual length) or 2K.
constexpr int q = 20011;
const std::string qs = std::to_string(q);

const std::string& residue_20011() {
  static const std::string r = hex64(ll_residue(q));
  return r;
}

// The run ended with the oracle's residue at `n_k`.
void expect_right_result(const temp_dir& d, const run_result& r, int n_k) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("M( " + qs + " )C, " + residue_20011() + ", " + std::to_string(n_k) + "K"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_match(d.read("results.txt"),
                               std::regex("M\\( " + qs + " \\)C, " + residue_20011() +
                                          ", offset = \\d+, n = " + std::to_string(n_k) +
                                          "K, Quillmont v2.06beta\n")))
      << d.read("results.txt");
}

void damage(const temp_dir& d, const std::string& name) {
  std::string bytes = d.read(name);
  ASSERT_GT(bytes.size(), 100u);
  bytes[100] = static_cast<char>(bytes[100] ^ 0x10);
  d.write(name, bytes);
}

struct quit_case {
  int signal;
  const char* message;
};

void PrintTo(const quit_case& c, std::ostream* os) { *os << c.message + 1; }

class Quit : public ::testing::TestWithParam<quit_case> {};

TEST_P(Quit, SignalSavesTheTestAndTheResumeFinishesIt) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  d.write("worktodo.txt", "Test=" + qs + "\n");
  run_options o = quick_options();
  o.signal_after_output = GetParam().signal;
  o.signal_when = "Iteration 2000 / ";
  const run_result r = run_qm(d, {}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string(GetParam().message) +
                                                  " caught, writing checkpoint\\. Estimated "
                                                  "time spent so far: \\d+:\\d\\d\n\n$")))
      << r.out;
  EXPECT_FALSE(d.exists("results.txt"));
  EXPECT_EQ(d.read("worktodo.txt"), "Test=" + qs + "\n");
  const int next = checkpoint_next(d, q);
  EXPECT_GT(next, 2000);
  EXPECT_LT(next, q - 1);

  const run_result resumed = run_qm(d, {}, quick_options());
  EXPECT_EQ(resumed.status, 2);  // the queue is empty afterwards
  EXPECT_NE(resumed.out.find("\nContinuing M" + qs + " @ iteration " + std::to_string(next) +
                             " with fft length 1K, "),
            std::string::npos)
      << resumed.out;
  EXPECT_EQ(resumed.out.find("Starting M"), std::string::npos);
  EXPECT_NE(resumed.out.find("M( " + qs + " )C, " + residue_20011()), std::string::npos);
  EXPECT_EQ(d.read("worktodo.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Quit,
                         ::testing::Values(quit_case{SIGINT, "\tSIGINT"},
                                           quit_case{SIGTERM, "\tSIGTERM"},
                                           quit_case{SIGHUP, "\tSIGHUP"}));

// A reader of standard output that goes away (`| head`, a pager quit) neither ends the
// test nor loses it: the test runs on and records its result.
TEST(ClosedOutput, TheTestRunsOnToItsResult) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  d.write("worktodo.txt", "Test=" + qs + "\n");
  run_options o = quick_options();
  o.stdout_unread = true;
  const run_result r = run_qm(d, {}, o);
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the queue is empty afterwards
  EXPECT_TRUE(std::regex_match(d.read("results.txt"),
                               std::regex("M\\( " + qs + " \\)C, " + residue_20011() +
                                          ", offset = \\d+, n = 1K, Quillmont v2.06beta\n")))
      << d.read("results.txt");
  EXPECT_EQ(d.read("worktodo.txt"), "");
}

// A quit request at an exact iteration (the stand-in raises SIGTERM in that squaring):
// between reports one more squaring gives a state to save, a report iteration is saved as
// it is, and the last iteration leaves q - 1, from which the resume goes to the result.
TEST(QuitAt, IterationSavesTheNextFullStateAndTheResumeFinishes) {
  struct row {
    int at, saved;
  };
  for (const row r : {row{1, 3}, row{2000, 2001}, row{q - 2, q - 1}}) {
    SCOPED_TRACE(r.at);
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(2000, 100000));
    d.write("worktodo.txt", "Test=" + qs + "\n");
    const run_result quit =
        run_qm(d, {}, quick_options({"QM_FAULT=term=" + std::to_string(r.at)}));
    EXPECT_EQ(quit.status, 0) << quit.out << quit.err;
    EXPECT_NE(quit.out.find("\tSIGTERM caught, writing checkpoint. Estimated time spent so far: "),
              std::string::npos)
        << quit.out;
    EXPECT_EQ(checkpoint_next(d, q), r.saved);
    EXPECT_FALSE(d.exists("results.txt"));

    const run_result resumed = run_qm(d, {}, quick_options());
    EXPECT_EQ(resumed.status, 2);  // the queue is empty afterwards
    EXPECT_NE(resumed.out.find("Continuing M" + qs + " @ iteration " + std::to_string(r.saved)),
              std::string::npos)
        << resumed.out;
    EXPECT_NE(resumed.out.find("M( " + qs + " )C, " + residue_20011()), std::string::npos)
        << resumed.out;
  }
}

// A quit in a squaring whose read-back is above the limit saves the last report's state,
// not the one after that error.
TEST(QuitAt, AnErrorAboveTheLimitIsNotSavedPast) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  d.write("worktodo.txt", "Test=" + qs + "\n");
  const run_result quit = run_qm(d, {}, quick_options({"QM_FAULT=err=2100:0.45,term=2100"}));
  EXPECT_EQ(quit.status, 0) << quit.out << quit.err;
  EXPECT_NE(quit.out.find("Round off error at iteration = 2100, err = 0.45 > 0.35, fft = 1K."),
            std::string::npos)
      << quit.out;
  EXPECT_EQ(checkpoint_next(d, q), 2001);
  const run_result resumed = run_qm(d, {}, quick_options());
  EXPECT_NE(resumed.out.find("Continuing M" + qs + " @ iteration 2001 "), std::string::npos)
      << resumed.out;
  EXPECT_NE(resumed.out.find("M( " + qs + " )C, " + residue_20011()), std::string::npos)
      << resumed.out;
}

// A quit request while a pass is set up (the stand-in's plan is made slow, as a long one
// is) ends the test before its first squaring; only a state that the run moved on is
// saved, and the assignment finishes later from what is on disk.
struct setup_quit_case {
  const char* name;
  const char* fault;
  int roundoff;
  int resume_at;     // checkpoints at 3001 and this next iteration; 0: a fresh test
  const char* when;  // the signal is sent when this shows on standard output
  int saved_next;    // of the primary checkpoint afterwards; 0: none
};

void PrintTo(const setup_quit_case& c, std::ostream* os) { *os << c.name; }

class QuitDuringSetUp : public ::testing::TestWithParam<setup_quit_case> {};

TEST_P(QuitDuringSetUp, EndsTheTestBeforeItsFirstSquaring) {
  const setup_quit_case& c = GetParam();
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000, c.roundoff));
  d.write("worktodo.txt", "Test=" + qs + "\n");
  if (c.resume_at) {
    write_oracle_checkpoint(d, q, 1024, 3001);
    write_oracle_checkpoint(d, q, 1024, c.resume_at);
  }
  const std::string primary = d.read("c" + qs), backup = d.read("t" + qs);
  run_options o = quick_options({std::string("QM_FAULT=") + c.fault});
  o.signal_after_output = SIGTERM;
  o.signal_when = c.when;
  const run_result r = run_qm(d, {}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The handler's message may come before the set-up's lines, which are buffered.
  EXPECT_NE(r.out.find("\tSIGTERM caught, writing checkpoint."), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" Estimated time spent so far: \\d+:\\d\\d\n\n$")))
      << r.out;
  const size_t signalled = r.out.find(c.when);
  ASSERT_NE(signalled, std::string::npos) << r.out;
  for (const char* text : {"Starting M", "Continuing M", "Iteration "})
    EXPECT_EQ(r.out.find(text, signalled), std::string::npos) << text << "\n" << r.out;
  EXPECT_FALSE(d.exists("results.txt"));
  EXPECT_EQ(d.read("worktodo.txt"), "Test=" + qs + "\n");
  if (c.saved_next == 0) {
    EXPECT_FALSE(d.exists("c" + qs));
    EXPECT_FALSE(d.exists("t" + qs));
  } else if (c.saved_next == c.resume_at) {
    EXPECT_EQ(d.read("c" + qs), primary);
    EXPECT_EQ(d.read("t" + qs), backup);
  } else {
    EXPECT_EQ(checkpoint_next(d, q), c.saved_next);
  }

  const run_result finished = run_qm(d, {}, quick_options());
  EXPECT_EQ(finished.status, 2);  // the queue is empty afterwards
  EXPECT_NE(finished.out.find("M( " + qs + " )C, " + residue_20011()), std::string::npos)
      << finished.out;
}

INSTANTIATE_TEST_SUITE_P(
    Passes, QuitDuringSetUp,
    ::testing::Values(
        // Not even the round-off test runs.
        setup_quit_case{"FreshTestSavesNothing", "slowplan=1:3000", 1, 0, "Using threads", 0},
        setup_quit_case{"ResumedTestKeepsItsCheckpoints", "slowplan=1:3000", 0, 5001,
                        "Using threads", 5001},
        // The failed read-back of iteration 2300 restarts from the report at 2000.
        setup_quit_case{"RestartAfterADeviceFailureSavesItsState", "copy=24,slowplan=2:3000", 0,
                        0, "Resetting device and restarting from last checkpoint.\n\n", 2001}),
    [](const ::testing::TestParamInfo<setup_quit_case>& i) { return std::string(i.param.name); });

TEST(QuitDuringTheRoundOffTest, EndsItAtOnceAndTheNextStartBeginsAgain) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000, 1));
  d.write("worktodo.txt", "Test=" + qs + "\n");
  const run_result r = run_qm(d, {}, quick_options({"QM_FAULT=term=300"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\tSIGTERM caught, writing checkpoint."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Iteration  200, average error"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Iteration  300"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" Estimated time spent so far: \\d+:\\d\\d\n\n$")))
      << r.out;
  EXPECT_FALSE(d.exists("c" + qs));
  EXPECT_FALSE(d.exists("results.txt"));
  EXPECT_EQ(d.read("worktodo.txt"), "Test=" + qs + "\n");

  const run_result finished = run_qm(d, {}, quick_options());
  EXPECT_NE(finished.out.find("Iteration 1000, average error"), std::string::npos) << finished.out;
  EXPECT_NE(finished.out.find("M( " + qs + " )C, " + residue_20011()), std::string::npos)
      << finished.out;
}

TEST(Resume, CheckpointAfterTheLastIterationGoesStraightToTheResult) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  write_oracle_checkpoint(d, q, 1024, q - 1);
  const run_result r = run_qm(d, {qs}, quick_options());
  expect_right_result(d, r, 1);
  EXPECT_NE(r.out.find("Continuing M" + qs + " @ iteration " + std::to_string(q - 1)),
            std::string::npos);
  EXPECT_EQ(r.out.find("Iteration "), std::string::npos);
}

TEST(Resume, DamagedPrimaryFallsBackToTheBackupThenToTheStart) {
  // Backup at 3001, primary at 5001, each holding the oracle's residue.
  for (int damaged = 0; damaged <= 2; ++damaged) {
    SCOPED_TRACE(damaged);
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(2000, 100000));
    write_oracle_checkpoint(d, q, 1024, 3001);
    write_oracle_checkpoint(d, q, 1024, 5001);
    if (damaged >= 1) damage(d, "c" + qs);
    if (damaged >= 2) damage(d, "t" + qs);
    const run_result r = run_qm(d, {qs}, quick_options());
    expect_right_result(d, r, 1);
    const char* start[] = {"Continuing M20011 @ iteration 5001 ", "Continuing M20011 @ iteration 3001 ",
                           "Starting M20011 fft length = 1K\n"};
    EXPECT_NE(r.out.find(start[damaged]), std::string::npos) << r.out;
  }
}

// One row of the recovery table: the fault, the options, what must be printed in order,
// and how the run ends.
struct recovery_case {
  const char* name;
  const char* fault;
  int exponent;
  int roundoff;
  const char* fft;  // "-f" value or ""
  std::vector<std::string> texts;
  int status;
  int final_k;  // length of the result record; 0 when there is none
};

void PrintTo(const recovery_case& c, std::ostream* os) { *os << c.name; }

class Recovery : public ::testing::TestWithParam<recovery_case> {};

TEST_P(Recovery, FollowsTheTable) {
  const recovery_case& c = GetParam();
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000, c.roundoff));
  std::vector<std::string> args;
  if (*c.fft) args = {"-f", c.fft};
  args.push_back(std::to_string(c.exponent));
  const run_result r = run_qm(d, args, quick_options({std::string("QM_FAULT=") + c.fault}));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  size_t at = 0;
  for (const std::string& t : c.texts) {
    const size_t found = r.out.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << t << "\n" << r.out;
    at = found + t.size();
  }
  if (c.final_k)
    expect_right_result(d, r, c.final_k);
  else
    EXPECT_FALSE(d.exists("results.txt"));
}

const std::string repeat = "Restarting from last checkpoint to see if the error is repeatable.\n\n";
const std::string at_3000 = "Round off error at iteration = 3000, err = 0.45 > 0.35, fft = 1K.\n";
const std::string quitting = "Something is wrong! Quitting.\n\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, Recovery,
    ::testing::Values(
        recovery_case{"ErrorGoesAway", "err=3000:0.45:1", q, 0, "",
                      {at_3000, repeat, "Continuing M20011 @ iteration 2001 with fft length 1K",
                       "Looks like the error went away, continuing.\n\n"},
                      0, 1},
        recovery_case{"RepeatableErrorTakesTheLargerLengthUntilTheNextReport", "err=3000:0.45:2", q,
                      0, "",
                      {at_3000, repeat, at_3000,
                       "The error persists.\nTrying a larger fft until the next checkpoint.\n\n",
                       "Continuing M20011 @ iteration 2001 with fft length 2K",
                       "Iteration 4000 / 20011", "Resettng fft.\n\n",
                       "Continuing M20011 @ iteration 4001 with fft length 1K"},
                      0, 1},
        recovery_case{"ErrorOnTheLargerLengthGivesUp", "err=200:0.45:3", 120223, 0, "",
                      {"fft = 8K.\n", repeat, "fft = 8K.\n", "The error persists.\n",
                       "Starting M120223 fft length = 10K\n",
                       "Round off error at iteration = 200, err = 0.45 > 0.35, fft = 10K.\n"
                       "The error won't go away. I give up.\n\n"},
                      2, 0},
        recovery_case{"ErrorAtTheLargestLengthQuits", "err=3000:0.45:1", q, 0, "2K",
                      {"Round off error at iteration = 3000, err = 0.45 > 0.35, fft = 2K.\n" +
                       quitting},
                      2, 0},
        // Not a number compares neither way; it must count as an error, not be run on.
        recovery_case{"ErrorThatIsNotANumberIsAnError", "err=3000:nan:1", q, 0, "",
                      {"Round off error at iteration = 3000, err = nan > 0.35, fft = 1K.\n", repeat,
                       "Looks like the error went away, continuing.\n\n"},
                      0, 1},
        recovery_case{"FailedRoundOffTestRestartsLonger", "err=500:0.4:1", q, 1, "",
                      {"Iteration = 499 < 1000 && err = 0.40000 > 0.35, increasing n from 1K\n",
                       "Starting M20011 fft length = 2K\n",
                       "continuing test.\nIteration 2000 / 20011"},
                      0, 2},
        // 0.35f lies below the double 0.35.
        recovery_case{"RoundOffTestPassesTheFloatNearestTheLimit", "err=500:0.35:1", q, 1, "",
                      {"Iteration  500, average error = ", ", max error = 0.35000\n",
                       "continuing test.\nIteration 2000 / 20011"},
                      0, 1},
        // Without a longer length to go to, the round-off test would fail for ever.
        recovery_case{"FailedRoundOffTestAtTheLargestLengthQuits", "err=500:0.4:2", q, 1, "",
                      {"increasing n from 1K\n", "Starting M20011 fft length = 2K\n",
                       "Iteration = 499 < 1000 && err = 0.40000 > 0.35, increasing n from 2K\n" +
                           quitting},
                      2, 0},
        // The 24th read-back is the error check of iteration 2300, after the report at 2000.
        recovery_case{"FailedReadBackResetsTheDevice", "copy=24", q, 0, "",
                      {"Resetting device and restarting from last checkpoint.\n\n",
                       "Continuing M20011 @ iteration 2001 with fft length 1K"},
                      0, 1},
        // The 212th read-back is the last report's, at 20009: its digits are the ones the
        // final checks see and the record is made of, so a failed read goes back to 20000.
        recovery_case{"FailedReadOfTheFinalDigitsResetsTheDevice", "copy=212", q, 0, "",
                      {"Resetting device and restarting from last checkpoint.\n\n",
                       "Continuing M20011 @ iteration 20001 with fft length 1K"},
                      0, 1},
        // No read follows it: one more would record digits no check has seen, and a
        // failure there ended the finished test with status 255.
        recovery_case{"NoReadAfterTheFinalDigits", "copy=213", q, 0, "",
                      {"Iteration 20000 / 20011", "M( 20011 )C, "}, 0, 1},
        // The 500th read-back is the error of the round-off test's squaring 500: the test
        // starts again from iteration 1.
        recovery_case{"FailedReadBackInTheRoundOffTestResetsTheDevice", "copy=500", q, 1, "",
                      {"Iteration  400, average error = ",
                       "Resetting device and restarting from last checkpoint.\n\n",
                       "Starting M20011 fft length = 1K\nRunning careful round off test",
                       "continuing test.\nIteration 2000 / 20011"},
                      0, 1},
        // Launch 8999 is the carry of iteration 3000 (one weighting launch, then three a
        // step): nothing runs from there on, and the read-back of 3000 must see it.
        recovery_case{"FailedLaunchResetsTheDevice", "launch=8999", q, 0, "",
                      {"Resetting device and restarting from last checkpoint.\n\n",
                       "Continuing M20011 @ iteration 2001 with fft length 1K"},
                      0, 1},
        // A launch that fails again after every reset must end the test, not loop.
        recovery_case{"LaunchFailingAfterEveryResetGivesUp", "launch=2:10", q, 0, "",
                      {"Resetting device and restarting from last checkpoint.\n\n",
                       "Resetting device and restarting from last checkpoint.\n\n",
                       "Resetting device and restarting from last checkpoint.\n\n",
                       "The device failed 4 times in a row at iteration 1. I give up.\n\n"},
                      2, 0},
        // A NaN in the transform is a round-off error, also on a step that measures
        // nothing (2950): its digits would otherwise pass as a plausible residue.
        recovery_case{"NaNInTheTransformIsARoundOffError", "nan=3000", q, 0, "",
                      {"Round off error at iteration = 3000, err = 0.5 > 0.35, fft = 1K.\n", repeat,
                       "Looks like the error went away, continuing.\n\n"},
                      0, 1},
        recovery_case{"NaNOnAStepWithoutMeasurementIsSeenAtTheNextRead", "nan=2950", q, 0, "",
                      {"Round off error at iteration = 3000, err = 0.5 > 0.35, fft = 1K.\n", repeat,
                       "Looks like the error went away, continuing.\n\n"},
                      0, 1}),
    [](const ::testing::TestParamInfo<recovery_case>& i) { return std::string(i.param.name); });

// A copy that fails makes no promise about its destination. The 42nd read-back is the
// digits of the report at 4000 (after 40 error checks and the digits at 2000): the test
// must go back to the digits of 2000, not take what the failed copy left as those.
TEST(FailedDigitReadBack, RestartsFromTheDigitsOfTheReportBefore) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000, 0));
  const run_result r = run_qm(d, {qs}, quick_options({"QM_FAULT=copy=42"}));
  const size_t reset = r.out.find("Resetting device and restarting from last checkpoint.\n\n");
  ASSERT_NE(reset, std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Continuing M20011 @ iteration 2001 with fft length 1K", reset),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Jacobi check failed"), std::string::npos) << r.out;
  expect_right_result(d, r, 1);
}

// A device that fails again after every reset ends the test, but not the work done: the
// report's state it kept failing from (2000, no checkpoint is due before 100000) is saved,
// and the next run goes on from there. Launch 8999 is the carry of iteration 3000; after
// each reset the second launch, the restart's first squaring, fails.
TEST(DeviceGivesUp, TheLastReportsStateIsSaved) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000, 0));
  const run_result failing = run_qm(d, {qs}, quick_options({"QM_FAULT=launch=8999:4:2"}));
  EXPECT_EQ(failing.status, 2) << failing.out << failing.err;
  EXPECT_NE(failing.out.find("The device failed 4 times in a row at iteration 2001. I give up."),
            std::string::npos)
      << failing.out;
  const run_result r = run_qm(d, {qs}, quick_options());
  EXPECT_NE(r.out.find("Continuing M20011 @ iteration 2001 with fft length 1K"), std::string::npos)
      << r.out;
  expect_right_result(d, r, 1);
}

}  // namespace
