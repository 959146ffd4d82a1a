// Device set-up: refusals, the record the other subsystems read, the information block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "device/device.h"

namespace {

class Device : public ::testing::Test {
 protected:
  // Googletest puts its flags back after each test, so the style is set per test. "threadsafe"
  // runs the binary afresh for each death test instead of carrying on from a bare fork, which is
  // risky once a library has started threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The refusals print on standard output; send it where the death test can see it.
void on_stderr() {
  // Flushing first sends text already buffered to the old standard output; otherwise it would land
  // in the stderr that the matchers compare. The redirection happens in the death test's child, so
  // the parent keeps its own output.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST_F(Device, DeviceNumberMustBeBelowTheCount) {
  // Numbers count from 0, so 1 of 2 and 0 of 1 are the last valid ones. These calls run in the
  // test process itself: a refusal here would end the whole run.
  check_device_count(1, 2);
  check_device_count(0, 1);
  const char* refusal =
      "device_number >=  device_count ... exiting\n"
      "(If you didn't select a device this is probably a driver problem)\n\n";
  EXPECT_EXIT((on_stderr(), check_device_count(2, 2)), testing::ExitedWithCode(2),
              testing::StrEq(refusal));
  // With no devices even number 0 is refused, since 0 >= 0.
  EXPECT_EXIT((on_stderr(), check_device_count(0, 0)), testing::ExitedWithCode(2),
              testing::StrEq(refusal));
}

TEST_F(Device, ComputeCapabilityOneIsRefused) {
  // Major 0 has to pass, because the host build reports it in g_dev.major.
  for (const auto& [major, minor] : {std::pair{2, 0}, {0, 0}, {8, 9}}) check_compute_capability(major, minor);
  const std::string cards = "\n\nSee https://developer.nvidia.com/cuda-gpus for a list of cards\n\n";
  const std::string double_precision =
      "A GPU with compute capability >= 1.3 is required for double precision arithmetic" + cards;
  const std::string cuda7 =
      "A GPU with compute capability >= 2.x is required for CUDA Versions >=7.0" + cards;
  EXPECT_EXIT((on_stderr(), check_compute_capability(1, 0)), testing::ExitedWithCode(2),
              testing::StrEq(double_precision));
  EXPECT_EXIT((on_stderr(), check_compute_capability(1, 2)), testing::ExitedWithCode(2),
              testing::StrEq(double_precision));
  // 1.3 gets past the double precision check and is stopped by the CUDA 7 one, hence the other
  // message.
  EXPECT_EXIT((on_stderr(), check_compute_capability(1, 3)), testing::ExitedWithCode(2),
              testing::StrEq(cuda7));
}

TEST_F(Device, InitDeviceFillsTheRecordSilentlyAndRepeatably) {
  for (int pass = 0; pass < 2; ++pass) {
    testing::internal::CaptureStdout();
    init_device(0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_GT(std::strlen(g_dev.name), 0u);
  EXPECT_EQ(g_dev.maxThreadsPerBlock, 1024);
  EXPECT_EQ(g_dev.maxGridSize[0], 2147483647);
  EXPECT_EQ(g_dev.major, 0);
  EXPECT_GT(g_dev.multiProcessorCount, 0);
  EXPECT_GT(g_dev.totalGlobalMem, 0u);
  EXPECT_EQ(rt_ver, 1000);
  EXPECT_EQ(drv_ver, 1000);
  EXPECT_STREQ(uuid, "");  // the host build has no management library
}

TEST_F(Device, InitDeviceRefusesADeviceThatDoesNotExist) {
  EXPECT_EXIT((on_stderr(), init_device(1, 1)), testing::ExitedWithCode(2),
              testing::StartsWith("device_number >=  device_count ... exiting\n"));
}

TEST_F(Device, InformationBlockFormat) {
  init_device(0, 0);
  // These globals outlive the test, so they are restored before the first ASSERT, which could
  // return early.
  const qm_device_prop saved = g_dev;
  const int saved_rt = rt_ver, saved_drv = drv_ver;
  std::strcpy(g_dev.name, "Card");
  g_dev.ECCEnabled = 1;
  g_dev.major = 7;
  g_dev.minor = 5;
  // Clock rates are held in kHz and printed in MHz: 1582000 becomes 1582.
  g_dev.clockRate = 1582000;
  g_dev.memoryClockRate = 5001000;
  g_dev.totalGlobalMem = 8ull << 30;
  g_dev.deviceOverlap = 1;
  g_dev.pciBusID = 3;
  // Versions are 1000 * major + 10 * minor, with the remainder printed whole: 9010 gives 9.10.
  rt_ver = 9010;
  drv_ver = 9020;
  testing::internal::CaptureStdout();
  print_device_info(1);
  const std::string out = testing::internal::GetCapturedStdout();
  g_dev = saved;
  rt_ver = saved_rt;
  drv_ver = saved_drv;

  const std::string head = std::string(program) + " 64-bit build, compiled ";
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  // The build stamp after the head varies, so the exact comparison starts after the first blank
  // line.
  const size_t body = out.find("\n\n") + 2;
  const std::string expected_start =
      "binary compiled for CUDA  1.0\n"
      "CUDA runtime version      9.10\n"
      "CUDA driver version       9.20\n\n"
      "------- DEVICE 1 -------\n"
      "name                Card\n"
      "UUID                \n"
      "ECC Support?        Enabled\n"
      "Compatibility       7.5\n"
      "clockRate (MHz)     1582\n"
      "memClockRate (MHz)  5001\n"
      "totalGlobalMem      8589934592\n";
  EXPECT_EQ(out.substr(body, expected_start.size()), expected_start);
  EXPECT_NE(out.find("\ndeviceOverlap       1\n"), std::string::npos);
  const std::string tail = "pciBusID            3\n\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
