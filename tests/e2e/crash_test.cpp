// A kill -9 at the moments that matter for durability (QM_FAULT="die=...", see
// src/work/crash_point.h): the next run neither loses the finished test's record nor tests
// it again from the start, and leaves no stray files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ll_run.h"

namespace {

constexpr int q = 20011;

std::set<std::string> files_of(const temp_dir& d) {
  std::set<std::string> names;
  if (DIR* dir = opendir(d.path.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

struct crash_case {
  const char* point;
  bool finished;  // the test was over when the crash came
};

class Crash : public ::testing::TestWithParam<crash_case> {};

TEST_P(Crash, NextRunLosesNothingAndRedoesNothing) {
  const crash_case& c = GetParam();
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "Test=20011\n");
  const run_result killed =
      run_qm(d, {}, quick_options({std::string("QM_FAULT=die=") + c.point}));
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;

  const run_result r = run_qm(d, {}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the queue is empty afterwards
  if (c.finished) {
    EXPECT_NE(r.out.find("Continuing M20011 @ iteration 20010 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting M20011"), std::string::npos) << r.out;
  }
  // One record, with GMP's residue, in each file: a record stored before the crash is not
  // stored again when the next run finishes the test once more.
  std::istringstream records(d.read("results.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(records, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << d.read("results.txt");
  EXPECT_EQ(lines[0].rfind("M( 20011 )C, " + hex64(ll_residue(q)) + ", offset = ", 0), 0u) << lines[0];
  EXPECT_EQ(count_of(d.read("results.json.txt"), "\n"), 1) << d.read("results.json.txt");
  EXPECT_EQ(d.read("worktodo.txt"), "");
  EXPECT_EQ(files_of(d), (std::set<std::string>{"Quillmont.ini", "results.json.txt",
                                                "results.txt", "worktodo.txt"}));
}

// A work file changed while the finished line is cleared away (by a script that fetches
// work, by hand, by an editor's save in place) keeps the change: the rename of the copy
// made before it dropped an added line, and undid a rewrite to the same size, silently.
struct change_case {
  const char* name;
  std::ios::openmode mode;  // of the change, made while the copy waits
  const char* text;
  std::vector<const char*> tested;  // once each
  const char* untested;
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

class WorkFileClear : public ::testing::TestWithParam<change_case> {};

TEST_P(WorkFileClear, AChangeMadeWhileTheFinishedLineIsClearedStays) {
  const change_case& c = GetParam();
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "Test=9941\nTest=9949\n");
  std::thread changer([&] {
    // The copy without the finished line is written; the program waits 2 s there.
    const auto start = std::chrono::steady_clock::now();
    while (d.read("__worktodo__.tmp") != "Test=9949\n") {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ofstream(d.file("worktodo.txt"), c.mode) << c.text;
  });
  const run_result r = run_qm(d, {}, quick_options({"QM_FAULT=stall=copied"}));
  changer.join();
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the queue is empty afterwards
  const std::string results = d.read("results.txt");
  for (const char* q : c.tested) EXPECT_EQ(count_of(results, q), 1) << q << "\n" << results;
  if (c.untested) {
    EXPECT_EQ(count_of(results, c.untested), 0) << results;
  }
  EXPECT_EQ(d.read("worktodo.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WorkFileClear,
    ::testing::Values(change_case{"LineAdded", std::ios::app, "Test=9967\n",
                                  {"M( 9941 )", "M( 9949 )", "M( 9967 )"}, nullptr},
                      // The same size, the same file: 9949 replaced by 9967.
                      change_case{"RewrittenInPlace", std::ios::trunc, "Test=9941\nTest=9967\n",
                                  {"M( 9941 )", "M( 9967 )"}, "M( 9949 )"}),
    [](const ::testing::TestParamInfo<change_case>& i) { return std::string(i.param.name); });

// Another instance in the folder, with its own work file, starts while the first lies
// killed between its record and its work file's rewrite: it takes the finished last state
// for a leftover and removes it. The first, run again, finds its assignment's record
// instead of testing the exponent again from the start (once its whole time and a second
// record under the same ID).
TEST(CrashBesideAnotherWorkFile, ARecordedAssignmentIsNotTestedAgain) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("mine.txt", "Test=0123456789ABCDEF0123456789ABCDEF,20011\n");
  d.write("other.txt", "Test=9941\n");
  const run_result killed = run_qm(d, {"mine.txt"}, quick_options({"QM_FAULT=die=record"}));
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  const run_result other = run_qm(d, {"other.txt"}, quick_options());
  ASSERT_EQ(other.status, 2) << other.out << other.err;
  ASSERT_FALSE(d.exists("c20011")) << other.err;

  const run_result r = run_qm(d, {"mine.txt"}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out.find("Starting M20011"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )"), 1) << d.read("results.txt");
  EXPECT_EQ(d.read("mine.txt"), "");
}

// The other instance's start also leaves a finished last state whose records are not all
// stored: its JSON record (killed between the two records), or its text record itself
// while the results file holds an earlier test's record of the exponent (the same residue,
// another offset and ID). The first, run again, resumes that state and stores what is
// missing, once, instead of testing again or leaving assignment managers without it.
struct unstored_case {
  const char* name;
  bool quit_while_unstored;  // under a file-size limit, quit while the record waits
};

void PrintTo(const unstored_case& c, std::ostream* os) { *os << c.name; }

class FinishedBesideAnotherWorkFile : public ::testing::TestWithParam<unstored_case> {};

TEST_P(FinishedBesideAnotherWorkFile, ItsStateStaysUntilBothRecordsAreStored) {
  const unstored_case& c = GetParam();
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  const std::string aid = "22222222222222222222222222222222";
  d.write("mine.txt", "DoubleCheck=" + aid + ",20011\n");
  d.write("other.txt", "Test=9941\n");
  if (c.quit_while_unstored) {
    std::string earlier = "M( 20011 )C, " + hex64(ll_residue(q)) +
              ", offset = 1, n = 1K, Quillmont v2.06beta, AID: 11111111111111111111111111111111\n";
    while (earlier.size() < 8150) earlier += "# an earlier note\n";
    d.write("results.txt", earlier);
    run_options o = quick_options({"QM_RESULTS_RETRY=1"});
    o.signal_after_output = SIGTERM;
    o.signal_when = "The record, kept until it can be written";
    o.signal_when_on_stderr = true;
    const run_result r = run_program(
        "/bin/sh", {"-c", std::string("ulimit -f 16; exec ") + QM_BINARY + " mine.txt"}, d.path, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  } else {
    const run_result killed = run_qm(d, {"mine.txt"}, quick_options({"QM_FAULT=die=json"}));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  }
  ASSERT_EQ(checkpoint_next(d, q), q - 1);
  const run_result other = run_qm(d, {"other.txt"}, quick_options());
  ASSERT_EQ(other.status, 2) << other.out << other.err;
  EXPECT_TRUE(d.exists("c20011")) << other.err;

  const run_result r = run_qm(d, {"mine.txt"}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Continuing M20011 @ iteration 20010 "), std::string::npos) << r.out;
  EXPECT_EQ(count_of(d.read("results.txt"), "AID: " + aid + "\n"), 1) << d.read("results.txt");
  EXPECT_EQ(count_of(d.read("results.json.txt"), "\"aid\":\"" + aid + "\""), 1)
      << d.read("results.json.txt");
  EXPECT_EQ(d.read("mine.txt"), "");
  EXPECT_FALSE(d.exists("c20011"));
}

INSTANTIATE_TEST_SUITE_P(
    Records, FinishedBesideAnotherWorkFile,
    ::testing::Values(unstored_case{"JsonRecordMissing", false},
                      unstored_case{"TextRecordMissingBesideAnEarlierTests", true}),
    [](const ::testing::TestParamInfo<unstored_case>& i) { return std::string(i.param.name); });

// Results files whose last line has no line end (a note added by hand): each record
// still begins a line of its own, so that it is found there, also by the next run after a
// crash between the record and the work file's rewrite, which then stores it only once.
TEST(ResultsWithoutLineEnd, EveryRecordBeginsALineOfItsOwn) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "Test=20011\n");
  d.write("results.txt", "my note");
  d.write("results.json.txt", "{}");
  const run_result killed = run_qm(d, {}, quick_options({"QM_FAULT=die=record"}));
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  const run_result r = run_qm(d, {}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the queue is empty afterwards
  const std::string results = d.read("results.txt");
  EXPECT_EQ(results.rfind("my note\nM( 20011 )C, " + hex64(ll_residue(q)) + ", offset = ", 0), 0u)
      << results;
  EXPECT_EQ(count_of(results, "\n"), 2) << results;
  EXPECT_EQ(d.read("results.json.txt").rfind("{}\n{\"status\":\"C\",", 0), 0u)
      << d.read("results.json.txt");
}

// A record cut short by a power cut (its line end and the end of its ID missing) is no
// record of another assignment: the finished state is resumed and recorded whole, not
// tested again from the start.
TEST(ResultsWithoutLineEnd, ACutRecordIsNotAnotherAssignmentsRecord) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  const std::string aid = "0123456789ABCDEF0123456789ABCDEF";
  d.write("worktodo.txt", "Test=" + aid + ",20011\n");
  const run_result killed = run_qm(d, {}, quick_options({"QM_FAULT=die=json"}));
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  const std::string whole = d.read("results.txt");
  ASSERT_GT(whole.size(), 10u);
  d.write("results.txt", whole.substr(0, whole.size() - 10));
  const run_result r = run_qm(d, {}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Continuing M20011 @ iteration 20010 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Starting M20011"), std::string::npos) << r.out;
  EXPECT_EQ(d.read("results.txt"), whole.substr(0, whole.size() - 10) + "\n" + whole);
}

// A whole record that lost only its line end (a script or an editor dropped the file's
// last one) is still the earlier test's: a double check of the prime in a later run tests
// again rather than taking that test's kept zero state for its own.
TEST(ResultsWithoutLineEnd, AWholeRecordIsStillAnotherAssignmentsRecord) {
  for (const std::string first : {"Test=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA,9689\n", "Test=9689\n"}) {
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(10000, 10000));
    d.write("worktodo.txt", first);
    ASSERT_EQ(run_qm(d, {}, quick_options()).status, 2);
    const std::string whole = d.read("results.txt");
    ASSERT_EQ(whole.back(), '\n') << whole;
    d.write("results.txt", whole.substr(0, whole.size() - 1));
    d.write("worktodo.txt", "DoubleCheck=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB,9689\n");
    const run_result r = run_qm(d, {}, quick_options());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting M9689 fft length = 1K\n"), std::string::npos) << first << r.out;
    EXPECT_EQ(r.out.find("Continuing M9689"), std::string::npos) << first << r.out;
  }
}

// A file-size limit below one checkpoint: every save fails with its message (the verified
// state's with the write's reason), nothing is left half written, and the test still ends
// with its record (once killed by SIGXFSZ, status 153, with a partial c<q>.new behind).
TEST(FileSizeLimit, FailsTheWritesItStopsButNotTheTest) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000) + "JacobiIterations=2000\n");
  d.write("worktodo.txt", "Test=20011\n");
  const run_result r = run_program("/bin/sh", {"-c", std::string("ulimit -f 2; exec ") + QM_BINARY},
                                   d.path, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the queue is empty afterwards
  EXPECT_NE(r.err.find("Couldn't write checkpoint.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Couldn't write the verified checkpoint v20011: File too large\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.out.find(composite_summary(q, 1, ll_residue(q))), std::string::npos) << r.out;
  EXPECT_EQ(d.read("worktodo.txt"), "");
  EXPECT_FALSE(d.exists("c20011.new"));
}

// A JSON file that fills up in the middle of the record (a file-size limit of 8192 bytes,
// in the 512-byte blocks of sh's ulimit): the failure is reported, the JSON file keeps no
// fragment for the next record to be glued to, and the finished test waits for its JSON
// record as for its text record: a quit keeps the assignment and the last state, and the
// next run adds the JSON record once, without a second text record.
TEST(FileSizeLimit, AJsonRecordThatDoesNotFitLeavesNoFragmentAndIsNotLost) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "Test=20011\n");
  const std::string earlier(8100, 'x');
  d.write("results.json.txt", earlier);
  run_options o = quick_options({"QM_RESULTS_RETRY=1"});
  o.signal_after_output = SIGTERM;
  o.signal_when = "The record, kept until it can be written";
  o.signal_when_on_stderr = true;
  const run_result r = run_program("/bin/sh", {"-c", std::string("ulimit -f 16; exec ") + QM_BINARY},
                                   d.path, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Cannot write the JSON result to results.json.txt: File too large\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cannot write results to results.json.txt: File too large\n"),
            std::string::npos) << r.err;
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C, " + hex64(ll_residue(q))), 1);
  EXPECT_TRUE(d.read("results.json.txt") == earlier) << d.read("results.json.txt").substr(8100);
  EXPECT_EQ(d.read("worktodo.txt"), "Test=20011\n");
  EXPECT_EQ(checkpoint_next(d, q), q - 1);

  const run_result again = run_qm(d, {}, quick_options());
  EXPECT_EQ(again.status, 2) << again.out << again.err;  // the queue is empty afterwards
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C, " + hex64(ll_residue(q))), 1);
  EXPECT_EQ(d.read("results.json.txt").rfind(earlier + "\n{\"status\":\"C\",\"exponent\":20011,", 0), 0u)
      << d.read("results.json.txt").substr(8100);
  EXPECT_EQ(count_of(d.read("results.json.txt"), "\n"), 2);  // the one after the x run, the record's
  EXPECT_EQ(d.read("worktodo.txt"), "");
}

// The test of 20011 from the work file, finished while the results file is a folder, and
// quit while its record waits for the next try.
run_result quit_with_the_record_unstored(const temp_dir& d) {
  d.write("Quillmont.ini", quick_ini(2000, 2000));
  d.write("worktodo.txt", "Test=20011\n");
  EXPECT_EQ(mkdir(d.file("results.txt").c_str(), 0755), 0);
  run_options o = quick_options();
  o.signal_after_output = SIGTERM;
  o.signal_when = "The record, kept until it can be written";
  o.signal_when_on_stderr = true;
  return run_qm(d, {}, o);
}

// A results file that cannot be written (here a folder in its place; a full disk is the
// same to the program): the residue is shown, the record is kept and tried again, and a
// quit then keeps the assignment and the last state, so the next run records it without
// testing again (once: status 1 and the residue in no file).
TEST(UnwritableResults, KeepTheFinishedTestUntilItsRecordIsStored) {
  temp_dir d;
  const run_result r = quit_with_the_record_unstored(d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Cannot write results to results.txt: Is a directory\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("M( 20011 )C, " + hex64(ll_residue(q)) + ", offset = "), std::string::npos)
      << r.err;
  EXPECT_EQ(d.read("worktodo.txt"), "Test=20011\n");
  EXPECT_EQ(checkpoint_next(d, q), q - 1);

  ASSERT_EQ(rmdir(d.file("results.txt").c_str()), 0);
  const run_result again = run_qm(d, {}, quick_options());
  EXPECT_EQ(again.status, 2) << again.out << again.err;  // the queue is empty afterwards
  EXPECT_NE(again.out.find("Continuing M20011 @ iteration 20010 "), std::string::npos) << again.out;
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C, " + hex64(ll_residue(q))), 1);
  EXPECT_EQ(d.read("worktodo.txt"), "");
}

// The same finished test without its record, and its line gone from the work file (the
// user edited it): the next run of the work file must not take the last state for a
// recorded one and delete it; the exponent from the command line then records it.
TEST(UnwritableResults, AnUnrecordedLastStateOutlivesItsWorkFileLine) {
  temp_dir d;
  const run_result r = quit_with_the_record_unstored(d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(checkpoint_next(d, q), q - 1);
  ASSERT_EQ(rmdir(d.file("results.txt").c_str()), 0);
  d.write("worktodo.txt", "");

  const run_result emptied = run_qm(d, {}, quick_options());
  EXPECT_EQ(emptied.status, 2) << emptied.out << emptied.err;
  EXPECT_EQ(emptied.err.find("Removing the checkpoints of M20011"), std::string::npos) << emptied.err;
  EXPECT_EQ(checkpoint_next(d, q), q - 1);

  const run_result again = run_qm(d, {"20011"}, quick_options());
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Continuing M20011 @ iteration 20010 "), std::string::npos) << again.out;
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C, " + hex64(ll_residue(q))), 1);
}

void PrintTo(const crash_case& c, std::ostream* os) { *os << c.point; }

INSTANTIATE_TEST_SUITE_P(Points, Crash,
                         ::testing::Values(crash_case{"record", true}, crash_case{"json", true},
                                           crash_case{"workfile", true},
                                           crash_case{"rotation", false},
                                           crash_case{"cleared", false}),
                         [](const ::testing::TestParamInfo<crash_case>& i) {
                           return std::string(i.param.point);
                         });

}  // namespace
