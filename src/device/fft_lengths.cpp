#include "device/fft_lengths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int g_ffts[256];
int g_fft_count = 0;

// Examples: "4096K" and "4M" give 4194304, "4096KB" too (the scan stops at the first K),
// "4.5M" and "4096 K" are refused, "" gives 0.
int fft_from_str(const char* text) {
  const char* suffix = std::strpbrk(text, "kKmM");
  if (!suffix) suffix = text + std::strlen(text);
  const unsigned multiplier = (*suffix == 'k' || *suffix == 'K') ? 1024u
                              : (*suffix == 'm' || *suffix == 'M') ? 1048576u
                                                                   : 1u;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end != suffix) {
    std::fprintf(stderr, "can't parse fft length \"%s\"\n\n", text);
    std::exit(2);
  }
  return static_cast<int>(static_cast<unsigned>(value) * multiplier);
}
