// JSON in tests: a strict syntax check, so that no test trusts a pattern alone, and the
// result record in the form the program writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True when `text` is exactly one JSON value (RFC 8259), with white space around it and
// nothing else: strings without raw control characters and with known escapes only,
// numbers without leading zeros or a bare sign, objects and arrays without a trailing
// comma.
bool json_valid(std::string_view text);

// What a result record holds.
struct json_result {
  int exponent;
  uint64_t res64;  // 0 for a prime
  int fft_length;
  int shift_count;
  int roundoff = 0, jacobi = 0;
  std::string aid_json = "";  // the AID as JSON text, quotes and escapes included; "" for none
};

// The record's line, line feed included, with "T" in place of the time stamp and this
// host's uname in "os".
std::string expected_json_line(const json_result& r);

// `line` with its time stamp ("YYYY-MM-DD HH:MM:SS", UTC) replaced by "T"; the stamp
// itself goes to `stamp` when given. A line without one stays as it is.
std::string masked_timestamp(const std::string& line, std::string* stamp = nullptr);
