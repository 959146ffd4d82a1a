// A work file read line by line, as the work-file loop reads it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "work/worktodo.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen takes no empty buffer
  // fmemopen reads from the buffer it is given: a copy, since the input is read-only.
  char* copy = static_cast<char*>(std::malloc(size));
  std::memcpy(copy, data, size);
  FILE* f = fmemopen(copy, size, "r");
  if (!f) fail("fmemopen");
  work_assignment a;
  char line[QM_TEXT];
  // Every call takes at least one byte or ends the file, so this always ends.
  for (size_t lines = 0;; ++lines) {
    if (lines > size) fail("a line that reads nothing");
    char* rest = nullptr;
    std::memset(line, 'x', sizeof line);
    const int status = parse_worktodo_line(f, &a, line, &rest);
    if (status < QM_LINE_OK || status > QM_LINE_COMMENT) fail("unknown status");
    if (!std::memchr(line, '\0', sizeof line)) fail("unterminated line");
    if (!std::memchr(a.assignment_id, '\0', sizeof a.assignment_id)) fail("unterminated ID");
    if (rest < line || rest > line + std::strlen(line)) fail("rest outside the line");
    if (status == QM_LINE_EOF) break;
    if (status == QM_LINE_OK) {
      if (a.exponent < 100) fail("an exponent below 100");
      if (a.fft_length < 0 || (a.fft_length > 0 && a.fft_length < 4096)) fail("FFT length");
    }
  }
  std::fclose(f);
  std::free(copy);
  return 0;
}
