/*
 * A small recursive-descent reader checks JSON syntax without building values, and two helpers
 * prepare result lines for exact comparison. value() picks the rule by the next character, and
 * members() calls it again for nested items. The rules share the position `at`, which is not put
 * back after a failure, so a false result has to end the whole check. expected_json_line writes
 * its stamp already masked, to match a real line passed through masked_timestamp.
 */
#include "support/json.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

namespace {

struct reader {
  std::string_view t;
  size_t at = 0;

  bool more() const { return at < t.size(); }
  char peek() const { return more() ? t[at] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
  void blanks() {
    while (more() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
  }
  bool digits() {
    const size_t from = at;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++at;
    return at > from;
  }
  bool word(std::string_view w) {
    if (t.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }

  bool string() {
    if (!eat('"')) return false;
    while (more()) {
      // Read as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the
      // control character test below.
      const unsigned char c = static_cast<unsigned char>(t[at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      const char e = peek();
      ++at;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at)
          if (!std::isxdigit(static_cast<unsigned char>(peek()))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    eat('-');
    // After a leading 0 no further digit is taken: 01 returns true here with the 1 left over,
    // which the caller then refuses.
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  // Members of an object (`close` '}') or elements of an array (']').
  bool members(char close, bool named) {
    blanks();
    if (eat(close)) return true;
    // A comma leads back to a required item, so [1,] fails: value() meets the ] and number() finds
    // no digit.
    for (;;) {
      blanks();
      if (named) {
        if (!string()) return false;
        blanks();
        if (!eat(':')) return false;
      }
      if (!value()) return false;
      blanks();
      if (eat(close)) return true;
      if (!eat(',')) return false;
    }
  }

  bool value() {
    blanks();
    const char c = peek();
    if (c == '{') return ++at, members('}', true);
    if (c == '[') return ++at, members(']', false);
    if (c == '"') return string();
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }
};

}  // namespace

bool json_valid(std::string_view text) {
  reader r{text};
  if (!r.value()) return false;
  r.blanks();
  return !r.more();
}

std::string expected_json_line(const json_result& r) {
  utsname u{};
  if (uname(&u) != 0) return "uname failed";
  char head[200];
  // The error code holds capped counts, roundoff from bit 8 and jacobi from bit 20, while "errors"
  // holds them in full: roundoff 100 and jacobi 1 give 00103F00.
  std::snprintf(head, sizeof head,
                R"({"status":"%s","exponent":%d,"worktype":"LL","res64":"%016llX",)"
                R"("fft-length":%d,"shift-count":%d,"error-code":"%08X",)"
                R"("errors":{"roundoff":%d,"jacobi":%d},)",
                r.res64 == 0 ? "P" : "C", r.exponent, static_cast<unsigned long long>(r.res64),
                r.fft_length, r.shift_count,
                std::min(r.roundoff, 0x3F) << 8 | std::min(r.jacobi, 0xF) << 20, r.roundoff,
                r.jacobi);
  return std::string(head) + R"("program":{"name":"Quillmont","version":"2.06beta"},)" +
         R"("os":{"os":")" + u.sysname + R"(","architecture":")" + u.machine +
         R"("},"timestamp":"T")" + (r.aid_json.empty() ? "" : R"(,"aid":)" + r.aid_json) +
         "}\n";
}

std::string masked_timestamp(const std::string& line, std::string* stamp) {
  static const std::regex at(R"re("timestamp":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")re");
  std::smatch m;
  if (!std::regex_search(line, m, at)) return line;
  if (stamp) *stamp = m[1];
  return m.prefix().str() + R"("timestamp":"T")" + m.suffix().str();
}
