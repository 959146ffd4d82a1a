/*
 * Builds progress lines from a user format or in a fixed layout. The format is compiled once into
 * a list of field numbers, with its literal texts stored in the same table of text fields that
 * each report refills with current values. A report then joins the listed fields in order into a
 * bounded line, so the format must be compiled before the first such report. Texts that do not fit
 * are cut and warned about.
 */
#include "residue/progress.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/settings.h"
#include "residue/digits.h"

char g_output[QM_FIELDS][QM_FIELD_BYTES];
int header_iter = 0;
unsigned g_report_cuts_warned = 0;

namespace {

constexpr int kFirstLiteral = 30;
constexpr int kMaxCodes = QM_FIELDS - 1;  // entries before the terminator

enum cut_kind : unsigned {
  CUT_PIECE = 1,
  CUT_CODES = 2,
  CUT_PIECES_FULL = 4,
  CUT_LINE = 8,
  CUT_FIELD = 16,
};

void warn_cut(cut_kind kind) {
  if (g_report_cuts_warned & kind) return;
  g_report_cuts_warned |= kind;
  switch (kind) {
    case CUT_PIECE:
      std::fprintf(stderr, "Warning: OutputString texts longer than %d characters are cut.\n",
                   QM_FIELD_BYTES - 1);
      break;
    case CUT_CODES:
      std::fprintf(stderr, "Warning: OutputString has more than %d items; the rest is left out.\n",
                   kMaxCodes);
      break;
    case CUT_PIECES_FULL:
      std::fprintf(stderr, "Warning: OutputString uses more than %d different texts; "
                   "the others are left out.\n", QM_FIELDS - kFirstLiteral);
      break;
    case CUT_LINE:
      std::fprintf(stderr, "Warning: report lines longer than %d characters are cut.\n",
                   QM_LINE_BYTES - 1);
      break;
    case CUT_FIELD:
      std::fprintf(stderr, "Warning: report fields longer than %d characters are cut.\n",
                   QM_FIELD_BYTES - 1);
      break;
  }
}

__attribute__((format(printf, 2, 3))) void set_field(int f, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The return value is the length the whole text would have had, so 32 or more means it was cut;
  // the stored text is terminated either way.
  const int len = std::vsnprintf(g_output[f], QM_FIELD_BYTES, format, args);
  va_end(args);
  if (len >= QM_FIELD_BYTES) warn_cut(CUT_FIELD);
}

// Field of a letter after "%", or -1.
constexpr int field_of(char c) {
  // These numbers must agree with the fields process_output fills: 0 ... 7 from its table of time
  // formats, the rest one by one. Fields 20 ... 24 have no letter.
  switch (c) {
    case 'a': return 0;
    case 'M': return 1;
    case 'D': return 2;
    case 'h': return 3;
    case 'm': return 4;
    case 's': return 5;
    case 'y': return 6;
    case 'z': return 7;
    case 'p': return 8;
    case 'P': return 9;
    case 'f': return 10;
    case 'F': return 11;
    case 'i': return 12;
    case 'o': return 13;
    case 'r': return 14;
    case 'R': return 15;
    case 'C': return 16;
    case 'T': return 17;
    case 'N': return 18;
    case '%': return 19;
    case 'x': return 25;
    case 'q': return 26;
    case 'c': return 27;
    case 'Q': return 28;
    case 'd': return 29;
    default: return -1;
  }
}

// These fields are printed with five decimals, and their code is followed by a count of characters
// to drop from the end.
constexpr bool is_precision_field(int f) { return f >= 25 && f <= 29; }

// The field holding `piece` (stored in the first free field if new), or -1 when all
// literal fields hold other texts.
int literal_field(const char* piece) {
  // Fields fill upward without gaps, so the first empty one ends the search. This relies on pieces
  // never being empty. Pieces arrive already cut to 31 characters, so longer texts with the same
  // beginning share a field.
  for (int f = kFirstLiteral; f < QM_FIELDS; ++f) {
    if (g_output[f][0] == '\0') {
      std::snprintf(g_output[f], QM_FIELD_BYTES, "%s", piece);
      return f;
    }
    if (std::strcmp(g_output[f], piece) == 0) return f;
  }
  return -1;
}

// The line under construction, never past its 199 characters.
struct line_buffer {
  char text[QM_LINE_BYTES] = {};
  int len = 0;
  void append(const char* s) {
    // With 190 characters held, room is 9: a 12-character field adds 9 and the line is full at
    // 199.
    const int room = QM_LINE_BYTES - 1 - len;
    const int add = static_cast<int>(std::strlen(s));
    const int kept = add < room ? add : room;
    std::memcpy(text + len, s, static_cast<size_t>(kept));
    len += kept;
    text[len] = '\0';
    if (kept < add) warn_cut(CUT_LINE);
  }
  void drop(int count) {
    len = count < len ? len - count : 0;
    text[len] = '\0';
  }
};

}  // namespace

// Examples: 3725 -> "1:02:05", 125 -> "2:05", 90061 -> "25:01:01" (form 0) and
// "1:01:01:01" (form 2); into a buffer "1:02:05" becomes "     1:02:05".
void print_time_from_seconds(unsigned seconds, char* buffer, int form) {
  char text[QM_FIELD_BYTES];
  const unsigned days = seconds / 86400;
  if (form == 2 && days > 0) {
    const unsigned rest = seconds % 86400;
    std::snprintf(text, sizeof text, "%u:%02u:%02u:%02u", days, rest / 3600, rest % 3600 / 60,
                  rest % 60);
  } else {
    const unsigned h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    if (h > 0) {
      std::snprintf(text, sizeof text, "%u:%02u:%02u", h, m, s);
    } else {
      std::snprintf(text, sizeof text, "%u:%02u", m, s);
    }
  }
  if (buffer) {
    // "%12s" by hand: the longest text, "49710:06:28:15", takes 14 of the 16 bytes.
    const size_t len = std::strlen(text);
    // "2:05" gets 8 blanks; texts of 12 characters or more get none. The copy of len + 1 bytes
    // includes the terminator.
    const size_t pad = len < 12 ? 12 - len : 0;
    std::memset(buffer, ' ', pad);
    std::memcpy(buffer + pad, text, len + 1);
  } else {
    std::fputs(text, stdout);
  }
}

// Examples of OutputString:
//   "%P %i %x3 %d2%%"  -> 9, 30, 12, 30, 25, 2, 30, 29, 3, 19, -1
//   "%x"               -> 25, 0, -1     (a precision code at the end keeps 5 decimals)
//   "%x %k%"           -> 25, 0, -1     (the blank is the precision character; "%k" and a
//                                        trailing "%" give nothing)
void encode_output_options() {
  const char* s = g_output_string;
  int c = 0;
  bool full = false;
  // Room for k more entries before the terminator; a precision code needs two.
  auto room = [&c, &full](int k) {
    if (c + k <= kMaxCodes) return true;
    full = true;
    return false;
  };
  int p = 0;
  while (s[p] != '\0' && !full) {
    if (s[p] == '%') {
      const char letter = s[p + 1];
      if (letter == '\0') break;
      const int f = field_of(letter);
      if (is_precision_field(f)) {
        if (!room(2)) break;
        const char digit = s[p + 2];
        // Whatever follows the letter is consumed as the precision character; anything but 0 ... 5
        // means five decimals.
        const int d = (digit >= '0' && digit <= '5') ? digit - '0' : 5;
        g_output_code[c++] = f;
        // The count to drop: 3 decimals give 2, so "0.18750" becomes "0.187", truncated rather
        // than rounded. For 0 decimals it is 6, which takes the decimal point too.
        g_output_code[c++] = 5 - d + (d == 0 ? 1 : 0);
        // The string ended where the precision character would be; advancing by 3 would step past
        // its terminator.
        if (digit == '\0') break;
        p += 3;
      } else {
        if (f >= 0 && room(1)) g_output_code[c++] = f;
        p += 2;
      }
      continue;
    }
    // The current character is not "%", so the piece has at least one character. p moves to its
    // end first, which is why the copy below starts at p - len.
    const int len = static_cast<int>(std::strcspn(s + p, "%"));
    p += len;
    if (!room(1)) break;
    char piece[QM_FIELD_BYTES];
    std::snprintf(piece, sizeof piece, "%.*s", len, s + p - len);
    if (len >= QM_FIELD_BYTES) warn_cut(CUT_PIECE);
    const int f = literal_field(piece);
    if (f >= 0) {
      g_output_code[c++] = f;
    } else {
      // Only this piece is left out; compiling goes on, and later items can still use fields
      // already stored.
      warn_cut(CUT_PIECES_FULL);
    }
  }
  if (full) warn_cut(CUT_CODES);
  // room() keeps c at 49 or below, so the terminator has index 49 at most.
  g_output_code[c] = -1;
}

void process_output(int q, int n, int j, int offset, int last_report_j, float error,
                    uint64_t residue, uint64_t elapsed_seconds,
                    uint64_t elapsed_microseconds, uint64_t eta_seconds,
                    uint64_t /*total_microseconds*/) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The colons belong to the minute and second fields, so "%h%m%s" gives a text like "14:05:09".
  static constexpr const char* kTimeFormats[8] = {"%a", "%b", "%d", "%H", ":%M", ":%S", "%y", "%Z"};
  // strftime returns 0 for a text that does not fit, leaving the buffer's contents unspecified,
  // and also for an empty one; both become an empty field.
  for (int f = 0; f < 8; ++f)
    if (std::strftime(g_output[f], QM_FIELD_BYTES, kTimeFormats[f], &local) == 0) g_output[f][0] = '\0';

  const int done = j - last_report_j;
  const double us = static_cast<double>(elapsed_microseconds);
  // Joined first so that the padding goes before the "M", not between it and the number.
  char exponent[16];
  std::snprintf(exponent, sizeof exponent, "M%d", q);
  set_field(8, "%9d", q);
  set_field(9, "%10s", exponent);
  set_field(10, "%5dK", n / 1024);
  set_field(11, "%8d", n);
  set_field(12, "%9d", j);
  set_field(13, "%9d", offset);
  set_field(14, "0x%016llx", static_cast<unsigned long long>(residue));
  set_field(15, "0x%016llX", static_cast<unsigned long long>(residue));
  print_time_from_seconds(static_cast<unsigned>(elapsed_seconds), g_output[16], 0);
  print_time_from_seconds(static_cast<unsigned>(eta_seconds), g_output[17], 2);
  set_field(18, "%s", program);
  set_field(19, "%%");
  set_field(25, "%7.5f", static_cast<double>(error));
  // For 10000 iterations in 12000000 microseconds this gives 1.20000 ms per iteration, field 27
  // gives 12.00000 seconds and field 28 gives 833.33333 iterations per second.
  set_field(26, "%9.5f", us / 1000.0 / done);
  set_field(27, "%10.5f", us / 1000000.0);
  set_field(28, "%10.5f", 1000000.0 * done / us);
  // A Lucas-Lehmer test of M(q) takes q - 2 iterations, so the last one shows 100.
  set_field(29, "%10.5f", static_cast<double>(100.0f * static_cast<float>(j) / static_cast<float>(q - 2)));

  line_buffer line;
  for (int i = 0; i < QM_FIELDS && g_output_code[i] >= 0; ++i) {
    const int f = g_output_code[i];
    if (f >= QM_FIELDS) break;
    line.append(g_output[f]);
    if (is_precision_field(f)) {
      // Steps onto the drop count, so that it is not taken for a field number; a list that ends
      // here ends the line.
      if (++i >= QM_FIELDS || g_output_code[i] < 0) break;
      line.drop(g_output_code[i]);
    }
  }

  if (header_iter == 0 && g_output_interval > 0) {
    header_iter = g_output_interval - 1;
    std::printf("%s\n", g_output_header);
  }
  // Stops at INT_MIN because going below it would be signed overflow.
  if (header_iter > INT_MIN) --header_iter;
  std::printf("%s\n", line.text);
}

// Printed in pieces, with the newline only in the last, so other output to stdout in between would
// land inside the line. The null buffers make print_time_from_seconds write its text directly,
// without padding.
void default_output(int q, int n, int j, int offset, int last_report_j, float error,
                    uint64_t residue, uint64_t elapsed_seconds,
                    uint64_t elapsed_microseconds, uint64_t eta_seconds) {
  std::printf("Iteration %d ", j);
  printbits(residue, q, n, offset, nullptr, 0);
  std::printf(", error = %5.5f, real: ", static_cast<double>(error));
  print_time_from_seconds(static_cast<unsigned>(elapsed_seconds), nullptr, 0);
  std::printf(", %4.4f ms/iter, ETA: ",
              static_cast<double>(elapsed_microseconds) / 1000.0 / (j - last_report_j));
  print_time_from_seconds(static_cast<unsigned>(eta_seconds), nullptr, 0);
  std::printf(", %5.2f%%\n", static_cast<double>(100.0f * static_cast<float>(j) / static_cast<float>(q)));
}
