// The program as users start it: help and version texts, option refusals, settings
// messages, the device refusal and the information block.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"

namespace {

// HelpAndVersionTexts compares this whole text with standard error, so a changed space, option
// line or closing blank line in the program's help has to be changed here as well.
const char* usage =
    "$ Quillmont -h|-v\n\n"
    "$ Quillmont [-d device_number] [-info] [-i inifile] [-threads t1 t2] [-c checkpoint_iteration] [-f fft_length] [-s folder] [-polite iteration] [-k] exponent|input_filename\n\n"
    "$ Quillmont [-d device_number] [-info] [-i inifile] [-threads t1 t2] -r [0|1]\n\n"
    "$ Quillmont [-d device_number] -cufftbench start end passes (see quillmont.ini)\n\n"
    "$ Quillmont [-d device_number] -threadbench start end passes mode (see quillmont.ini)\n\n"
    "$ Quillmont [-d device_number] -memtest size passes (see quillmont.ini)\n\n"
    "                       -h          print this help message\n"
    "                       -v          print version number\n"
    "                       -info       print device information\n"
    "                       -i          set .ini file name (default = \"Quillmont.ini\")\n"
    "                       -threads    set threads numbers (eg -threads 256 128)\n"
    "                       -f          set fft length (if round off error then exit)\n"
    "                       -s          save all checkpoint files\n"
    "                       -polite     GPU is polite every n iterations (default -polite 0) (-polite 0 = GPU aggressive)\n"
    "                       -r          exec residue test.\n"
    "                       -k          enable keys (see Quillmont.ini for details.)\n\n";

TEST(Entry, HelpAndVersionTexts) {
  temp_dir d;
  // The version goes to standard output and the help below to standard error, yet both end with
  // status 2, the status that refusals give too.
  const run_result v = run_qm(d, {"-v"});
  EXPECT_EQ(v.status, 2);
  EXPECT_EQ(v.out, "\nQuillmont v2.06beta\n\n");
  EXPECT_EQ(v.err, "");

  // With -h ahead of -v only the help appears: standard output holds nothing but the leading
  // newline. The -k in front shows that an earlier valid option does not get in the way.
  const run_result h = run_qm(d, {"-k", "-h", "-v"});
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(h.out, "\n");
  EXPECT_EQ(h.err, usage);
}

TEST(Entry, MalformedOptionStopsBeforeHelpAndTouchesNothing) {
  temp_dir d;
  // Zero is refused as a value for -c. The exact match on standard error also proves that the -h
  // after it printed no help.
  const run_result r = run_qm(d, {"-c", "0", "-h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "can't parse -c option\n\n");
  EXPECT_FALSE(d.exists("worktodo.txt"));
  EXPECT_FALSE(d.exists("results.txt"));
}

TEST(Entry, LongNamesAreRefused) {
  temp_dir d;
  // One character more than the 191 that the messages allow, so this is the shortest name that
  // must be refused.
  const std::string name(192, 'n');
  for (const char* option : {"-i", "-s"}) {
    const run_result r = run_qm(d, {option, name});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("can't parse ") + option +
                         " option (name longer than 191 characters)\n\n");
  }
  // A bare argument that is too long is taken as a work file name, and its message has no option
  // to name.
  const run_result r = run_qm(d, {name});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "can't parse options (work file name longer than 191 characters)\n\n");
}

TEST(Entry, RoundedCheckpointIntervalIsAnnouncedOnStandardOutput) {
  temp_dir d;
  // 1500 is not of the form k*10^m and becomes 2000 = 2*10^3. The message names Quillmont.ini
  // although the value comes from the command line and -i names another file. Only the start of
  // each stream is compared, so whatever the run prints later does not matter.
  const run_result r = run_qm(d, {"-i", "missing.ini", "-c", "1500"});
  EXPECT_EQ(r.out.rfind(
                "\nCheckpointIterations = 1500 from Quillmont.ini must have the form k*10^m for k = 1, 2, or 5.\n"
                "Changing to 2000.\n",
                0),
            0u)
      << r.out;
  EXPECT_EQ(r.err.rfind("Warning: Couldn't find .ini file. Using defaults for non-specified options.\n", 0),
            0u)
      << r.err;
}

TEST(Entry, UnusableIniValueIsReplacedWithAWarning) {
  temp_dir d;
  d.write("Quillmont.ini",
          "CheckpointIterations=0\nWorkFile=w.txt\nResultsFile=r.txt\nOutputString=0\nOutputHeader=0\n");
  // The warning must be the first thing on standard error, ahead of any message about device 1,
  // which DeviceNumberBeyondTheCountIsRefused shows to be out of range.
  const run_result r = run_qm(d, {"-d", "1"});
  EXPECT_EQ(r.err.rfind("Warning: CheckpointIterations = 0 cannot be used; using 100000\n", 0), 0u)
      << r.err;
}

// The packed words of exponents this close to 2^31 once overflowed into a crash.
TEST(Entry, ExponentsNearTheLargestIntAreRefusedAsTooLong) {
  // 2147483647 is 2^31 - 1, itself a prime. 2147483646 is even and moves up to the next prime,
  // which is that same number, so one message serves both rows.
  for (const char* q : {"2147483647", "2147483646"}) {
    temp_dir d;
    const run_result r = run_qm(d, {q});
    EXPECT_EQ(r.status, 2) << q << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("No fft length is long enough for exponent 2147483647.\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(Entry, DeviceNumberBeyondTheCountIsRefused) {
  temp_dir d;
  // Devices count from 0, and the next test uses device 0, so with a single device 1 is the first
  // number past the end. This refusal is expected on standard output, not standard error.
  const run_result r = run_qm(d, {"-d", "1", "-info"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "\ndevice_number >=  device_count ... exiting\n"
            "(If you didn't select a device this is probably a driver problem)\n\n");
}

TEST(Entry, InfoPrintsTheHostDeviceBlock) {
  temp_dir d;
  const run_result r = run_qm(d, {"-info", "-d", "0"});
  // The text stops before the build date, which changes with each compilation.
  const std::string head = "\nQuillmont v2.06beta 64-bit build, compiled ";
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
  // Each piece is searched for on its own, so their order goes unchecked. They break off where a
  // value depends on the host, as after "name".
  for (const char* line :
       {"\n\nbinary compiled for CUDA  1.0\nCUDA runtime version      1.0\n"
        "CUDA driver version       1.0\n\n------- DEVICE 0 -------\nname                ",
        "\nUUID                \nECC Support?        Disabled\nCompatibility       0.0\n",
        "\nmaxThreadsPerBlock  1024\n", "\nmaxGridSize[3]      2147483647,65535,65535\n",
        "\npciBusID            0\n\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

}  // namespace
