#include "run/selftest.h"

#include <cstdio>
#include <cstdlib>

#include "base/checks.h"
#include "base/clock.h"
#include "base/settings.h"
#include "core/layout.h"
#include "core/square.h"
#include "device/device.h"
#include "residue/checkpoint.h"
#include "residue/digits.h"
#include "residue/progress.h"
#include "run/pass_setup.h"
#include "run/roundoff.h"

namespace {

constexpr int iterations = 10000;
// Attempts of one exponent at the longest length admissible for it: a device that keeps
// failing there would otherwise repeat the exponent for ever.
constexpr int attempts_at_longest = 3;
// Attempts of one exponent that end in a device failure, each followed by a device reset,
// before it counts as bad: a device that fails every time would otherwise never finish.
constexpr int attempts_on_device_failure = 3;

constexpr selftest_entry short_list[] = {
    {86243, 0x23992ccd735a03d9}, {132049, 0x4c52a92b54635f9e}, {216091, 0x30247786758b8792},
    {756839, 0x5d2cbe7cb24a109a}, {859433, 0x3c4ad525c2d0aed0}, {1257787, 0x3f45bf9bea7213ea},
    {1398269, 0xa4a6d2f0e34629db}, {2976221, 0x2a7111b7f70fea2f}, {3021377, 0x6387a70a85d46baf},
    {6972593, 0x88f1d2640adb89e1}, {13466917, 0x9fdc1f4092b15d69}, {20996011, 0x5fc58920a821da11},
    {24036583, 0xcbdef38a0bdc4f00}, {25964951, 0x62eb3ff0a5f6237c}, {30402457, 0x0b8600ef47e69d27},
    {32582657, 0x02751b7fcec76bb1}, {37156667, 0x67ad7646a1fad514}, {42643801, 0x8f90d78d5007bba7},
    {43112609, 0xe86891ebf6cd70c4}, {57885161, 0x76c27556683cd84d},
};
constexpr selftest_entry long_list[] = {
    {22133, 0xb3ed67a5d4be2a9f}, {43633, 0xa3f3e669e061bfbe}, {85933, 0x474e01b06d9698f8},
    {169409, 0x3d32414583ac7d9a}, {190097, 0xf681a2a2ad0397fb}, {210739, 0x7e3b5a8b4e4c43a0},
    {292921, 0xade86fd9a4ad99f1}, {333803, 0xe7311b6b953a609f}, {374587, 0xdb4ca1fad1c3e276},
    {435571, 0xb6711834a5dd0ad1}, {657719, 0xc56715170d6819ef}, {738083, 0x2d6f637091a3ce6d},
    {818239, 0xe63f1cc63af264cb}, {978041, 0xc049101d2a0f945b}, {1137271, 0x8e006ecd6719158f},
    {1216693, 0x847bbf5d0a077cad}, {1296011, 0xc5002ae321cc3055}, {1414741, 0x7c6237b4f067d8ca},
    {1612249, 0xfd4c832d1dbf746f}, {1927129, 0x155eb42707e90cd9}, {2240863, 0xf5e629fcc1247e4a},
    {2397383, 0xf58df7be5d73b369}, {2553659, 0x0a9357c955a13ca5}, {2865601, 0xdac4555e41809026},
    {3176779, 0x1a8ed18fa285f151}, {3215629, 0x9e0c8eb95b15ae66}, {3332107, 0x7a539a9b8060b0d8},
    {3564823, 0x820e428ad972cd86}, {3797219, 0xa7223e4ecad04860}, {3874583, 0xf60c0a837ec80a50},
    {3951977, 0xb5da72b662eb3652}, {4415431, 0x31d58de3e1d79a85}, {4723783, 0x89fac94192cc3bec},
    {5031737, 0x6371a0f4aef2af32}, {5646379, 0xf03d3bbaa51fbe63}, {6259537, 0x026805e6b4f1b0fe},
    {6336103, 0x0f0718d2da4aaad3}, {6565633, 0x98d84929de4e6f63}, {7024163, 0xc030210791a14e9c},
    {7482053, 0xf54842c06ba7e3c4}, {7634537, 0x24872a305faae4f8}, {7786967, 0x060dfca872385f9b},
    {8700169, 0x4f95b9afd65b3c7e}, {9914521, 0xc6ff39fd699d624c}, {11125619, 0x1484b22a17312da0},
    {12333809, 0xbd8435b83f062d6a}, {12484649, 0xd56aa903718b2353}, {12936919, 0x1527f970ad3020bf},
    {13840423, 0x002a2aa0b97306b7}, {14742617, 0xf63addc70cde0add}, {15043099, 0xe52f5e2045a2db30},
    {15343429, 0x5eda3ab1816505b9}, {16543493, 0x85ea99f94dc20a8b}, {17142793, 0x94edb737270e4ca7},
    {17217653, 0x3ec0aa4728b97ef3}, {19535569, 0x708d03d1fe4c06f2}, {21921901, 0x38651890258c09bb},
    {22368691, 0xcc264d5bc61bc957}, {24599717, 0x76e7ab92aca768ab}, {25490893, 0x135f7e63e7357efb},
    {27271147, 0xb1a47be0366530ef}, {29640913, 0x4d51f44ffae1c913}, {30232693, 0xcab02c7178561218},
    {32597297, 0xec15163c817fcfdd}, {33778141, 0x9145db2f2080172e}, {38492887, 0x36efe22824adb35c},
    {43194913, 0xf13bdac634316fa2}, {47885689, 0x51a71b010cacfd92}, {48471289, 0x5f504f82abefdd1c},
    {50227213, 0x643739d94fe6789c}, {53735041, 0x653267115ab57688}, {58404433, 0x6e4b3224349080c8},
    {59570449, 0x8d7c6550107a2d0a}, {64229677, 0x796701d5562dce22}, {66556463, 0xe418b5d4fb5c7e45},
    {66847171, 0xc01ffc681dbb8966}, {75846319, 0x626ab6b09b607ba9}, {85111207, 0x14bb68062d100ebd},
    {86845813, 0x88220ac98093b65c}, {95507747, 0xa92c24ad9b6655f1}, {97454309, 0xd6d4b3b14c1b73d8},
    {105879517, 0x3310a4b03a18f4a8}, {111056879, 0x59e95ddb73c59624}, {115080019, 0x293d0b202c9e3c63},
    {117377567, 0xdf57cd5d866f1065}, {118813021, 0x1cd6a8caef092277}, {126558077, 0x40b1cf42af7f99a7},
    {131142761, 0x046ab21b10a27189}, {131715607, 0x8fcfb36b868738ec}, {142017539, 0x801794367f35ccb6},
    {147162241, 0x72c8773764a260b0}, {149447533, 0x24702427a0f5d673},
};

enum class outcome { done, retry, give_up, device_failed };

// One attempt at q from a fresh record (steps 2.2 to 2.7); on success the residue found.
outcome attempt(int q, float* running_error, int* longest_failures, uint64_t* residue) {
  unsigned* record = read_checkpoint(q);
  int n = 0, j = 0, offset = 0;
  int* host = init_lucas(record, q, &n, &j, &offset, nullptr, nullptr, nullptr);
  if (!host) std::exit(2);
  std::printf("Starting self test M%d fft length = %dK\n", q, n / 1024);
  const uint64_t start = steady_us();

  // A failure: again on the longer length already chosen, or one more of the bounded
  // attempts at the longest.
  auto failed = [&](bool at_longest) {
    close_lucas(host);
    std::free(record);
    std::fflush(stdout);
    if (at_longest && ++*longest_failures >= attempts_at_longest) return outcome::give_up;
    return outcome::retry;
  };
  // The device memory is gone with the failure: only the host side is freed, and the
  // caller resets the device.
  auto device_failed = [&] {
    free_host(host);
    std::free(record);
    std::fflush(stdout);
    return outcome::device_failed;
  };

  if (g_ro) {
    // round_off_test has raised g_fftlen itself unless there is no longer length.
    const int r = round_off_test(q, n, &j, &offset);
    if (r == QM_RO_DEVICE) return device_failed();
    if (r) return failed(r == QM_RO_LONGEST);
  }
  std::fflush(stdout);

  for (; j <= iterations; ++j) {
    const int flags = j == iterations ? QM_SQ_FULL : j % 100 == 0 ? QM_SQ_READ : 0;
    const float e = lucas_square(q, n, j, iterations, &offset, running_error, flags);
    if (e < 0.0f) return device_failed();
    // Up to 1000 the device's record restarts at every read; later reads give the
    // largest error since then.
    if (flags == QM_SQ_READ && j <= 1000) reset_err(running_error, 0.75f);
    // A read that is not a number (a device whose error record is damaged) is no pass.
    if (!(static_cast<double>(e) <= 0.4)) {
      if (g_fftlen >= g_ubi) return failed(true);
      ++g_fftlen;
      return failed(false);
    }
  }

  if (readBack(host, g_xint, sizeof(int) * static_cast<size_t>(n)) != cudaSuccess)
    return device_failed();
  *residue = find_residue(host, q, n, offset);
  const uint64_t elapsed = steady_us() - start;

  std::printf("Iteration %d ", iterations);
  printbits(*residue, q, n, offset, nullptr, 0);
  std::printf(", error = %5.5f, real: ", static_cast<double>(*running_error));
  print_time_from_seconds(static_cast<unsigned>(elapsed / 1000000), nullptr, 0);
  std::printf(", %4.4f ms/iter\n", static_cast<double>(elapsed) / 1000.0 / iterations);
  std::fflush(stdout);

  close_lucas(host);
  std::free(record);
  return outcome::done;
}

}  // namespace

std::span<const selftest_entry> selftest_list(int mode) {
  if (mode == 0) return short_list;
  return long_list;
}

int run_selftests(std::span<const selftest_entry> list) {
  // 1. The running maximum carries over from one exponent to the next.
  float running_error = 0.25f;
  g_ei = 1;
  int failures = 0;
  // 2.
  for (const selftest_entry& t : list) {
    g_fftlen = 0;
    int longest_failures = 0, device_failures = 0;
    uint64_t residue = 0;
    outcome o;
    for (;;) {
      o = attempt(t.q, &running_error, &longest_failures, &residue);
      if (o == outcome::device_failed) {
        // As a test does: the device reset, then the exponent once more from the start.
        ++device_failures;
        if (device_failures < attempts_on_device_failure)
          std::printf("Resetting device and starting M%d again.\n\n", t.q);
        else
          std::printf("Resetting device. The device failed %d times on M%d, giving up on it.\n\n",
                      device_failures, t.q);
        std::fflush(stdout);
        reset_device(g_plan);
        if (device_failures < attempts_on_device_failure) continue;
      }
      if (o != outcome::retry) break;
    }
    if (o == outcome::give_up) {
      std::printf("The error of M%d stays too large at its longest fft length, giving up after "
                  "%d attempts.\n\n",
                  t.q, attempts_at_longest);
      ++failures;
    } else if (o == outcome::device_failed) {
      ++failures;
    } else if (residue == t.residue) {
      std::printf("This residue is correct.\n\n");
    } else {
      std::printf("Expected residue [%016llx] does not match actual residue [%016llx]\n\n",
                  static_cast<unsigned long long>(t.residue),
                  static_cast<unsigned long long>(residue));
      ++failures;
    }
    std::fflush(stdout);
  }
  // 3.
  if (failures > 0) {
    std::fputs("Error: There ", stderr);
    if (failures == 1) std::fputs("was a bad selftest!\n", stderr);
    else std::fprintf(stderr, "were %d bad selftests!\n", failures);
  }
  return failures;
}

void check_residue(int mode) {
  std::span<const selftest_entry> list = selftest_list(mode);
  if (const char* e = std::getenv("QM_SELFTEST_COUNT"); e && *e) {
    const long count = std::strtol(e, nullptr, 10);
    if (count >= 0 && static_cast<size_t>(count) < list.size()) list = list.first(count);
  }
  run_selftests(list);
}
