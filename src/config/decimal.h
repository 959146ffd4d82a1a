// Decimal integers read the way the C library reads them, without its undefined overflow.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>

enum decimal_status { decimal_ok = 0, decimal_no_digits = 1, decimal_out_of_range = 2 };

// Leading blanks and a sign are accepted; conversion stops at the first character that
// is not a digit. A text without digits gives *value = 0 and decimal_no_digits; a
// number beyond the 32-bit range leaves *value = 0 and gives decimal_out_of_range.
// *end, when given, points past the digits (at the text itself when there were none).
inline decimal_status read_decimal(const char* text, int* value, const char** end = nullptr) {
  char* stop = nullptr;
  errno = 0;
  const long v = std::strtol(text, &stop, 10);
  const int saved = errno;
  if (end) *end = stop;
  *value = 0;
  if (stop == text) return decimal_no_digits;
  if (saved == ERANGE || v < INT_MIN || v > INT_MAX) return decimal_out_of_range;
  *value = static_cast<int>(v);
  return decimal_ok;
}
