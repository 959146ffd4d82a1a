// What the device can run: kernels without code for it stop the program before any work,
// and thread counts it cannot run are corrected before a launch could fail.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ll_run.h"

namespace {

TEST(Launch, NoKernelImageStopsBeforeAnyWork) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  d.write("worktodo.txt", "Test=20011\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-r", "0"}, {"-memtest", "1", "1"}}) {
    const run_result r = run_qm(d, args, quick_options({"QM_FAULT=noimage"}));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("^Device 0, [^\n]+ \\(compute capability 0\\.0\\), cannot run the "
                          "kernels of this binary: no kernel image is available for execution "
                          "on the device\\.\nBuild it for this device's architecture\\.\n$")))
        << r.err;
    EXPECT_EQ(r.out.find("Starting"), std::string::npos) << r.out;
  }
  EXPECT_EQ(d.read("worktodo.txt"), "Test=20011\n");
  EXPECT_FALSE(d.exists("results.txt"));
  EXPECT_FALSE(d.exists("c20011"));
}

// Thread-file entries the device cannot run become counts it can, each with its message;
// the test then ends with the oracle's residue, so every launch ran.
TEST(Launch, ThreadFileCountsTheDeviceCannotRunAreCorrected) {
  struct entry {
    const char* line;
    const char* messages;
  };
  const entry entries[] = {
      {"    1 2048  128   1.0\n",
       "fft length 1024 must be divisible by 4 * threads[0] = 8192\nDecreasing threads[0] to 256\n"},
      {"    1  128 2048   1.0\n", "threads[1] = 2048 must be no more than 1024, changing to 1024.\n"},
      {"    1    0    0   1.0\n",
       "Increasing threads[0] to 32\nthreads[1] = 0 must be at least 32, changing to 32.\n"},
      {"    1  100   96   1.0\n",
       "threads[0] = 100 must be a power of two, changing to 128.\n"
       "threads[1] = 96 must be a power of two, changing to 128.\n"},
  };
  const std::string residue = hex64(ll_residue(20011));
  for (const entry& e : entries) {
    SCOPED_TRACE(e.line);
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(2000, 100000));
    const std::string name = device_name(d);
    ASSERT_FALSE(name.empty());
    d.write(name + " threads.txt", e.line);
    const run_result r = run_qm(d, {"20011"}, quick_options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(e.messages), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Runtime API error"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("M( 20011 )C, " + residue), std::string::npos) << r.out;
  }
}

}  // namespace
