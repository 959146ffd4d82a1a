// The residue texts of progress lines and result records (declared in digits.h).
#include <cstdio>

#include "base/settings.h"
#include "residue/digits.h"

void printbits(uint64_t residue, int q, int n, int offset, FILE* results, int with_offset) {
  const unsigned long long r = residue;
  if (results) {
    std::printf("M( %d )C, 0x%016llx,", q, r);
    std::fprintf(results, "M( %d )C, 0x%016llx,", q, r);
    if (with_offset) std::fprintf(results, " offset = %d,", offset);
    std::fprintf(results, " n = %dK, %s", n / 1024, program);
  } else {
    std::printf("/ %d, 0x%016llx,", q, r);
  }
  std::printf(" %dK, %s", n / 1024, program);
}
