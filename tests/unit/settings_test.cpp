// Completion of the run settings: sources in order of precedence, fallbacks, replaced
// unusable values, rounding and clamping; and the quit handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "base/quit.h"
#include "config/ini.h"
#include "settings_reset.h"

namespace {

using Settings = settings_reset;

// The two streams are kept apart because adjusted intervals are reported on standard output and
// warnings on standard error; a test can demand text on one and silence on the other.
struct completed {
  std::string out, err;
};

// Only the messages are returned; the settings themselves are left in the globals, where the tests
// read them. Globals that should come from the INI file must be unset before the call, since one
// that already holds a value is kept.
completed complete() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  process_options();
  completed c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// The fixture only names the INI file, so it does not exist here. The exact comparison of standard
// error also shows that a missing file gives one warning in total, not a further one for each text
// key.
TEST_F(Settings, WithoutIniFileEverySettingGetsItsFallback) {
  const completed c = complete();
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n");
  EXPECT_EQ(g_cpi, 100000);
  EXPECT_EQ(g_ri, 10000);
  EXPECT_EQ(g_ei, 100);
  EXPECT_EQ(g_el, 40);
  EXPECT_EQ(g_er, 85);  // unset would turn the running maximum error negative
  EXPECT_EQ(g_thr[0], 256);
  EXPECT_EQ(g_thr[1], 128);
  // Completion leaves -1 in place when the command line gave no thread counts; 0 is the value that
  // stands for "-threads".
  EXPECT_EQ(g_th, -1);
  EXPECT_EQ(g_bc, 0);
  EXPECT_EQ(g_pf, 0);
  EXPECT_EQ(g_po, 1);
  EXPECT_EQ(g_sl, 0);
  EXPECT_EQ(g_sv, 100);
  EXPECT_EQ(g_dn, 0);
  EXPECT_EQ(g_df, 0);
  EXPECT_EQ(g_ro, -1);  // counts as on: fresh tests run the round-off test
  EXPECT_EQ(g_ki, 0);
  EXPECT_EQ(g_sf, 0);
  EXPECT_EQ(g_fftlen, 0);
  EXPECT_EQ(g_rt, -1);
  EXPECT_EQ(g_output_interval, 0);  // the built-in progress line
  EXPECT_STREQ(g_folder, "savefiles");
  EXPECT_STREQ(g_input_file, "worktodo.txt");
  EXPECT_STREQ(g_RESULTSFILE, "results.txt");
  EXPECT_STREQ(g_output_string, "0");
  EXPECT_STREQ(g_output_header, "0");
  EXPECT_EQ(g_ji, 500000);
  EXPECT_STREQ(g_JSONFILE, "results.json.txt");
}

TEST_F(Settings, IniFileFillsWhatTheCommandLineLeftUnset) {
  // All four text keys that warn when absent are present, and the intervals already have the form
  // k*10^m (50000 = 5*10^4), so both streams must stay empty.
  write_ini(
      "CheckpointIterations=50000\nReportIterations=20000\nErrorIterations=10\n"
      "ErrorReset=70\nPolite=1\nPoliteValue=5\nSleep=1\nSleepValue=200\nDeviceNumber=0\n"
      "SaveAllCheckpoints=1\nInteractive=1\nRoundoffTest=0\nPrintDeviceInfo=1\n"
      "Threads=512 64\nBigCarry=1\nFFTLength=4096K\nWorkFile=w.txt\nResultsFile=r.txt\n"
      "OutputString=%p\nOutputHeader=Exp\nOutputHInterval=15\nSaveFolder=\xC3\x9C" "ber\n");
  // Set before completion, so the 50000 in the file must lose. 1000 is itself 1*10^3 and passes
  // through the rounding unchanged.
  g_cpi = 1000;  // as from "-c 1000"
  std::strcpy(g_input_file, "cmdline.txt");
  const completed c = complete();
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(g_cpi, 1000);
  EXPECT_STREQ(g_input_file, "cmdline.txt");
  EXPECT_EQ(g_ri, 20000);
  EXPECT_EQ(g_ei, 10);
  EXPECT_EQ(g_er, 70);
  EXPECT_EQ(g_pf, 1);
  EXPECT_EQ(g_po, 5);
  EXPECT_EQ(g_sl, 1);
  EXPECT_EQ(g_sv, 200);
  EXPECT_EQ(g_sf, 1);
  EXPECT_EQ(g_ki, 1);
  EXPECT_EQ(g_ro, 0);
  EXPECT_EQ(g_df, 1);
  EXPECT_EQ(g_thr[0], 512);
  EXPECT_EQ(g_thr[1], 64);
  EXPECT_EQ(g_bc, 1);
  // The K suffix multiplies by 1024: 4096 * 1024 = 4194304.
  EXPECT_EQ(g_fftlen, 4194304);
  EXPECT_STREQ(g_RESULTSFILE, "r.txt");
  EXPECT_STREQ(g_output_string, "%p");
  EXPECT_STREQ(g_output_header, "Exp");
  EXPECT_EQ(g_output_interval, 15);
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, the b
  // and e of "ber" would become part of \x9C.
  EXPECT_STREQ(g_folder, "\xC3\x9C" "ber");  // a first byte with its top bit set is a name
}

TEST_F(Settings, CommandLineFolderIsNotOverwrittenByTheIniFile) {
  write_ini("SaveFolder=ini_folder\n");
  // Where char is signed, the first byte C3 is negative; it must still count as a folder that has
  // been set.
  std::strcpy(g_folder, "\xC3\xA9t\xC3\xA9");  // as from "-s"
  complete();
  EXPECT_STREQ(g_folder, "\xC3\xA9t\xC3\xA9");
}

TEST_F(Settings, MissingTextKeysWarnAndTakeTheirDefaults) {
  // An empty value and an absent key are treated alike: WorkFile is empty, the other three are
  // missing, and all four warn. Absent numeric keys add no warning.
  write_ini("WorkFile=\n");
  const completed c = complete();
  EXPECT_EQ(c.err,
            "Warning: Couldn't parse ini file option WorkFile; using default \"worktodo.txt\"\n"
            "Warning: Couldn't parse ini file option ResultsFile; using default \"results.txt\"\n"
            "Warning: Couldn't parse ini file option OutputString; using default \"0\"\n"
            "Warning: Couldn't parse ini file option OutputHeader; using default \"0\"\n");
  EXPECT_STREQ(g_input_file, "worktodo.txt");
  EXPECT_EQ(g_output_interval, 0);
  EXPECT_EQ(g_po, 1);
}

// A value with a NUL byte is one that cannot be read: the default, with its warning;
// for the JSON file that is its default name, not "no JSON records".
TEST_F(Settings, TextKeyWithANulByteTakesItsDefault) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the full literal length. Passed as a plain C string, the
  // text would end at the first NUL and the later keys would never reach the file.
  write_ini("WorkFile=wt\0x.txt\nResultsFile=r.txt\nJsonResultsFile=\0\n"
            "OutputString=0\nOutputHeader=0\n"s);
  const completed c = complete();
  // The JSON key falls back without a message, so WorkFile's warning stands alone.
  EXPECT_EQ(c.err,
            "Warning: Couldn't parse ini file option WorkFile; using default \"worktodo.txt\"\n");
  EXPECT_STREQ(g_input_file, "worktodo.txt");
  EXPECT_STREQ(g_RESULTSFILE, "r.txt");
  EXPECT_STREQ(g_JSONFILE, "results.json.txt");
}

TEST_F(Settings, ErrorLimitIsClampedAndANegativeOneFallsBack) {
  // The usable range is 1 to 47: 60 comes down to 47 and 0 goes up to 1. A negative value is not
  // clamped to 1 but counts as unset, so -5 gives the fallback 40.
  const int cases[][2] = {{60, 47}, {47, 47}, {0, 1}, {1, 1}, {-5, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    // Without this, the limit completed in the previous round would count as already set and the
    // new line would be ignored.
    unset_settings();
    write_ini("ErrorLimit=" + std::to_string(c[0]) + "\n");
    complete();
    EXPECT_EQ(g_el, c[1]);
  }
}

TEST_F(Settings, NegativeIniValuesTakeTheFallback) {
  write_ini("CheckpointIterations=-5\nErrorReset=-5\nSleepValue=-1\nOutputHInterval=-3\n");
  complete();
  EXPECT_EQ(g_cpi, 100000);
  EXPECT_EQ(g_er, 85);
  EXPECT_EQ(g_sv, 100);
  EXPECT_EQ(g_output_interval, 0);
}

// The replacement happens before any rounding, hence the empty standard output. 1000000000 and
// 2000000000 already have the form k*10^m, so it is their size that rules them out.
TEST_F(Settings, UnusableValuesAreReplacedWithAWarning) {
  struct {
    const char* line;
    int* setting;
    int expected;
    const char* warning;
  } cases[] = {
      {"CheckpointIterations=0", &g_cpi, 100000,
       "Warning: CheckpointIterations = 0 cannot be used; using 100000\n"},
      {"ReportIterations=1000000000", &g_ri, 10000,
       "Warning: ReportIterations = 1000000000 cannot be used; using 10000\n"},
      {"ErrorIterations=0", &g_ei, 100, "Warning: ErrorIterations = 0 cannot be used; using 100\n"},
      {"SleepValue=2000000000", &g_sv, 100,
       "Warning: SleepValue = 2000000000 cannot be used; using 100\n"},
      {"Polite=1\nPoliteValue=0", &g_po, 1, "Warning: PoliteValue = 0 cannot be used; using 1\n"},
      {"ErrorReset=101", &g_er, 85, "Warning: ErrorReset = 101 cannot be used; using 85\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    unset_settings();
    // The four text keys are supplied so that the warning under test is the only one on standard
    // error.
    write_ini(std::string(c.line) + "\nWorkFile=w\nResultsFile=r\nOutputString=0\nOutputHeader=0\n");
    const completed r = complete();
    EXPECT_EQ(*c.setting, c.expected);
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Settings, IntervalsAreRoundedWithTwoMessagesNamingTheDefaultIniFile) {
  set_ini("other.ini");  // missing: the messages still name Quillmont.ini
  // 1500 lies midway between the neighbours 1000 and 2000, and goes up.
  g_cpi = 1500;
  const completed c = complete();
  EXPECT_EQ(c.out,
            "CheckpointIterations = 1500 from Quillmont.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 2000.\n");
  EXPECT_EQ(g_cpi, 2000);

  // The first completion filled every interval; unless they are unset again, the values in the
  // file would not be read. The name must be set back as well, because write_ini writes only to
  // Quillmont.ini.
  unset_settings();
  set_ini("Quillmont.ini");
  write_ini("ReportIterations=25000\nErrorIterations=150\nSleepValue=7\n");
  // Rounding goes either way: 25000 drops to 20000 and 7 to 5, while 150 rises to 200. The sleep
  // value is rounded even though Sleep is not switched on.
  EXPECT_EQ(complete().out,
            "ReportIterations = 25000 from Quillmont.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 20000.\n"
            "ErrorIterations = 150 from Quillmont.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 200.\n"
            "sleep value = 7 from Quillmont.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 5.\n");
  EXPECT_EQ(g_ri, 20000);
  EXPECT_EQ(g_ei, 200);
  EXPECT_EQ(g_sv, 5);
}

// The four text keys that warn when absent; the keys under test must add nothing to it.
const char* const quiet_text_keys = "WorkFile=w\nResultsFile=r\nOutputString=0\nOutputHeader=0\n";

// The checkpoint interval must be final before this rounding. With its fallback of 100000, 250000
// is 2.5 intervals and becomes 3, or 300000; with 200000, the default-sized 500000 becomes 600000.
// Zero stays zero, and negative or unreadable values give 500000 silently.
TEST_F(Settings, JacobiIntervalIsRoundedUpToWholeCheckpointIntervals) {
  const std::pair<const char*, int> cases[] = {
      {"", 500000},  // absent: silent default
      {"JacobiIterations=0\n", 0},
      {"JacobiIterations=250000\n", 300000},
      {"JacobiIterations=500000\nCheckpointIterations=200000\n", 600000},
      {"JacobiIterations=1\nCheckpointIterations=1500\n", 2000},  // after 1500 became 2000
      {"JacobiIterations=-3\n", 500000},
      {"JacobiIterations=abc\n", 500000},
      // 2.5e9 is past the int range: the largest multiple below it.
      {"JacobiIterations=2147483647\nCheckpointIterations=500000000\n", 2000000000},
  };
  for (const auto& [lines, expected] : cases) {
    SCOPED_TRACE(lines);
    unset_settings();
    write_ini(std::string(lines) + quiet_text_keys);
    const completed c = complete();
    EXPECT_EQ(g_ji, expected);
    EXPECT_EQ(c.err, "");
  }
}

TEST_F(Settings, JsonFileIsOffWhenEmptyAndABareNameGoesBesideTheResultsFile) {
  // 185 + 1 + 16 characters for "results.json.txt" make 202, over the limit. The results file's
  // own path is 185 + 1 + 5 = 191 and draws no warning.
  const std::string deep(185, 'd');  // folder and name together pass 191 characters
  struct {
    std::string lines;
    const char* file;
    std::string err;
  } cases[] = {
      {"ResultsFile=results.txt\n", "results.json.txt", ""},
      {"ResultsFile=out/results.txt\n", "out/results.json.txt", ""},
      {"ResultsFile=/var/r/res.txt\nJsonResultsFile=j.json\n", "/var/r/j.json", ""},
      {"ResultsFile=out/results.txt\nJsonResultsFile=other/j.json\n", "other/j.json", ""},
      {"ResultsFile=out/results.txt\nJsonResultsFile=\n", "", ""},
      {"ResultsFile=r.txt\nJsonResultsFile=\r\n", "", ""},
      {"ResultsFile=r.txt\nJsonResultsFile=\nJsonResultsFile=second.json\n", "second.json", ""},
      {"ResultsFile=" + deep + "/r.txt\n", "",
       "Warning: JsonResultsFile " + deep + "/results.json.txt is longer than 191 characters; "
       "no JSON records\n"},
  };
  // A name containing a slash is used as it stands; only a bare one takes the results file's
  // folder. A value of just a carriage return counts as empty, and an empty line does not stop a
  // later line with a name from being used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    unset_settings();
    write_ini(c.lines + "WorkFile=w\nOutputString=0\nOutputHeader=0\n");
    const completed r = complete();
    EXPECT_STREQ(g_JSONFILE, c.file);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Settings, ThreadsFromTheCommandLineKeepThreadsAndBigCarryUnread) {
  write_ini("Threads=1024 32\nBigCarry=1\n");
  // This flag, not the counts, keeps the file's values out. BigCarry is skipped along with
  // Threads, so g_bc ends at its fallback 0 despite the 1 in the file.
  g_th = 0;  // as from "-threads 512 64"
  g_thr[0] = 512;
  g_thr[1] = 64;
  complete();
  EXPECT_EQ(g_thr[0], 512);
  EXPECT_EQ(g_thr[1], 64);
  EXPECT_EQ(g_bc, 0);
}

// The two counts are taken as a pair or not at all: the readable 512 is dropped too.
TEST_F(Settings, ThreadsWithOneNumberGivesTheDefaultSquareThreads) {
  write_ini("Threads=512\n");
  complete();
  EXPECT_EQ(g_thr[0], 256);
  EXPECT_EQ(g_thr[1], 128);
}

TEST_F(Settings, PoliteValueWithoutPoliteLeavesPoliteModeOff) {
  write_ini("PoliteValue=50\n");
  complete();
  EXPECT_EQ(g_pf, 0);
  EXPECT_EQ(g_po, 50);
}

TEST_F(Settings, UnreadableFftLengthEndsTheProcess) {
  write_ini("FFTLength=4.5M\n");
  // process_options is called directly because complete() would capture the standard error that
  // EXPECT_EXIT has to match. The exit happens in a child process, so the test program carries on.
  EXPECT_EXIT(process_options(), testing::ExitedWithCode(2),
              testing::HasSubstr("can't parse fft length \"4.5M\"\n\n"));
}

TEST(Quit, HandlerSetsTheFlagAndNamesTheSignal) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "\tSIGINT caught, writing checkpoint."},
      {SIGTERM, "\tSIGTERM caught, writing checkpoint."},
      {SIGHUP, "\tSIGHUP caught, writing checkpoint."},
      {SIGUSR1, "\tUnknown signal caught, writing checkpoint."},
  };
  for (const auto& [sig, text] : cases) {
    // Cleared each round, so that a flag left by the previous signal cannot satisfy the check. An
    // unknown signal must set it too.
    g_qu = 0;
    testing::internal::CaptureStdout();
    SetQuitting(sig);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
    EXPECT_EQ(g_qu, 1);
  }
}

TEST(Quit, InstalledHandlerCatchesARealSignal) {
  g_qu = 0;
  struct sigaction sa = {}, old = {};
  sa.sa_handler = SetQuitting;
  // The previous action is saved so that it can be put back. If the handler were not installed,
  // the raise below would by default end the whole test program.
  sigaction(SIGTERM, &sa, &old);
  testing::internal::CaptureStdout();
  // raise returns only after the handler has run, so its output is complete when the capture is
  // read.
  std::raise(SIGTERM);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tSIGTERM caught, writing checkpoint.");
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(g_qu, 1);
  // The flag is process-wide; left at 1, it would look like a pending quit to later tests in the
  // same binary.
  g_qu = 0;
}

}  // namespace
