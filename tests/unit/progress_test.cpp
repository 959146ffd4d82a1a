// Progress lines: time texts, the compiled report format, the header rhythm, the cuts,
// and the built-in line, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/settings.h"
#include "residue/progress.h"

namespace {

// The report of one iteration: q 100003 on 8K, j 10000 after 1000 iterations that took
// 12 s, error 0.1875, ETA 90061 s.
std::string report_line() {
  // GoogleTest allows one stdout capture at a time, so callers must not hold one open; a stderr
  // capture may run alongside.
  testing::internal::CaptureStdout();
  // The 12'000'000 microseconds cover iterations 9000 to 10000, so a line shows 12 ms per
  // iteration and 1000 / 12 = 83.333 iterations per second.
  process_output(100003, 8192, 10000, 17, 9000, 0.1875f, 0x0123456789abcdefULL, 12,
                 12'000'000, 90061, 0);
  return testing::internal::GetCapturedStdout();
}

// The encoder and the printer keep their state in globals, so every test starts with no header
// due, no cut warning given and the literal fields from 30 up empty. Tests that check field
// numbers depend on that.
class Progress : public testing::Test {
 protected:
  void SetUp() override {
    header_iter = 0;
    g_output_interval = 0;
    g_report_cuts_warned = 0;
    std::strcpy(g_output_header, "header");
    for (int f = 30; f < QM_FIELDS; ++f) g_output[f][0] = '\0';
  }
  // The line for `format`, without its line end.
  static std::string line(const char* format) {
    // Copied through "%s" so that the percent signs of the format reach the encoder untouched.
    std::snprintf(g_output_string, QM_TEXT, "%s", format);
    encode_output_options();
    std::string out = report_line();
    EXPECT_FALSE(out.empty());
    if (!out.empty()) out.pop_back();
    return out;
  }
  static std::vector<int> codes() {
    std::vector<int> c;
    // Copies up to and including the negative end mark; the bound of 50 ends the loop if the mark
    // is absent.
    for (int i = 0; i < 50 && (c.empty() || c.back() >= 0); ++i) c.push_back(g_output_code[i]);
    return c;
  }
};

TEST(ProgressTime, ShortFormAndFormWithDays) {
  // 90061 s is 86400 + 3661, so form 0 counts 25 hours where form 2 splits off a day. The largest
  // 32-bit value is 49710 days and 23295 s, or 6:28:15.
  struct {
    unsigned seconds;
    int form;
    const char* text;
  } cases[] = {{3725, 0, "1:02:05"},    {125, 0, "2:05"},         {0, 0, "0:00"},
               {90061, 0, "25:01:01"},  {90061, 2, "1:01:01:01"}, {3725, 2, "1:02:05"},
               {86400, 2, "1:00:00:00"}, {4294967295u, 2, "49710:06:28:15"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    print_time_from_seconds(c.seconds, nullptr, c.form);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << c.seconds;
  }
  // Text written to a buffer is padded on the left to 12 characters, unlike printed text. The
  // longest case takes 14 and the terminator.
  char buf[16];
  print_time_from_seconds(3725, buf, 0);
  EXPECT_STREQ(buf, "     1:02:05");
  print_time_from_seconds(4294967295u, buf, 2);
  EXPECT_STREQ(buf, "49710:06:28:15");
}

TEST_F(Progress, FormatsGiveTheirLinesByteForByte) {
  // Fewer decimals are cut off, not rounded: 0.18750 becomes 0.187. The percentage is taken of q -
  // 2 iterations: 10000 / 100001 gives 9.99990, and 9.99 with two decimals.
  struct {
    const char* format;
    const char* text;
  } cases[] = {
      {"%P %i %x3 %d2%%", "   M100003     10000 0.187    9.99%"},
      {"%x3", "0.187"},
      {"%x", "0.18750"},
      {"%x 5", "0.187505"},  // the blank is the precision character
      {"%x0|", "0|"},
      {"%k%p", "   100003"},
      {"ab%", "ab"},
      {"%r %R", "0x0123456789abcdef 0x0123456789ABCDEF"},
      {"%f|%F|%o|%N", "    8K|    8192|       17|Quillmont v2.06beta"},
      {"%C|%T", "        0:12|  1:01:01:01"},
      {"%q2|%c5|%Q3|%d", " 12.00|  12.00000|  83.333|   9.99990"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.format), c.text) << c.format;
  // Clock and date change from run to run, so their shape alone is checked.
  EXPECT_TRUE(std::regex_match(line("%h%m%s %D %y"), std::regex(R"(\d\d:\d\d:\d\d \d\d \d\d)")));
}

TEST_F(Progress, LiteralPiecesAreStoredOnceAndReusedByLaterFormats) {
  std::strcpy(g_output_string, "%P %i %x3 %d2%%");
  encode_output_options();
  // The blank is stored once, as 30, and used three times. A precision code is followed by 5 less
  // the decimals: %x3 gives 25, 2 and %d2 gives 29, 3.
  EXPECT_EQ(codes(), (std::vector<int>{9, 30, 12, 30, 25, 2, 30, 29, 3, 19, -1}));
  EXPECT_STREQ(g_output[30], " ");

  std::strcpy(g_output_string, "%p-%i ");
  encode_output_options();
  // Fields survive a new encoding: "-" takes the next free one, 31, while the final blank finds
  // its old place in 30.
  EXPECT_EQ(codes(), (std::vector<int>{8, 31, 12, 30, -1}));
  EXPECT_STREQ(g_output[31], "-");

  std::strcpy(g_output_string, "");
  encode_output_options();
  EXPECT_EQ(codes(), std::vector<int>{-1});
}

TEST_F(Progress, HeaderPrecedesLinesAtTheInterval) {
  // Headers come interval - 1 lines apart: 15 gives 1, 15, 29. An interval of 1 leaves just the
  // first, and 0 turns them off.
  struct {
    int interval;
    std::vector<int> lines;  // 1-based lines that get the header, of 30
  } cases[] = {{15, {1, 15, 29}}, {1, {1}}, {0, {}}};
  std::strcpy(g_output_string, "L");
  encode_output_options();
  for (const auto& c : cases) {
    header_iter = 0;
    g_output_interval = c.interval;
    std::vector<int> got;
    for (int k = 1; k <= 30; ++k)
      if (report_line() == "header\nL\n") got.push_back(k);
    EXPECT_EQ(got, c.lines) << c.interval;
  }
  header_iter = 0;
  g_output_interval = 2;
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(report_line(), "header\nL\n") << k;
}

TEST_F(Progress, OverlongPiecesAreCutWithOneWarningEach) {
  const std::string long_piece(40, 'w');
  testing::internal::CaptureStderr();
  EXPECT_EQ(line((long_piece + "%p").c_str()), long_piece.substr(0, 31) + "   100003");
  EXPECT_EQ(line((long_piece + "v").c_str()), std::string(30, 'w') + "w");  // same cut piece
  // 25 fields of 10 characters: the line stops at 199.
  std::string wide;
  for (int k = 0; k < 25; ++k) wide += "%P";
  EXPECT_EQ(line(wide.c_str()).size(), 199u);
  EXPECT_EQ(line(wide.c_str()).size(), 199u);
  // Both cuts happened twice, yet each warning appears once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: OutputString texts longer than 31 characters are cut.\n"
            "Warning: report lines longer than 199 characters are cut.\n");
}

TEST_F(Progress, CodeListAndLiteralFieldsNeverOverflow) {
  // 48 single codes leave room for one entry: the precision code needs two and is left out.
  std::string many;
  for (int k = 0; k < 48; ++k) many += "%%";
  testing::internal::CaptureStderr();
  std::snprintf(g_output_string, QM_TEXT, "%s%%x3", many.c_str());
  encode_output_options();
  // The 48 codes and the end mark fill 49 of 50 entries; a precision pair would leave no place for
  // the mark.
  std::vector<int> want(48, 19);
  want.push_back(-1);
  EXPECT_EQ(codes(), want);

  // 21 different texts: the 21st finds no free field.
  std::string texts;
  // The %% between letters keeps them separate texts. With 42 items in all, the item limit is not
  // what stops the 21st.
  for (char ch = 'A'; ch <= 'U'; ++ch) texts += std::string(1, ch) + "%%";
  std::snprintf(g_output_string, QM_TEXT, "%s", texts.c_str());
  encode_output_options();
  EXPECT_EQ(line(texts.c_str()), "A%B%C%D%E%F%G%H%I%J%K%L%M%N%O%P%Q%R%S%T%%");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: OutputString has more than 49 items; the rest is left out.\n"
            "Warning: OutputString uses more than 20 different texts; the others are left out.\n");
}

// Here the percentage is rounded, 9.9999 to 10.00, and the ETA stays in hours.
TEST(ProgressDefault, BuiltInLineByteForByte) {
  testing::internal::CaptureStdout();
  default_output(100003, 8192, 10000, 17, 9000, 0.1875f, 0x0123456789abcdefULL, 3725,
                 12'000'000, 90061);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Iteration 10000 / 100003, 0x0123456789abcdef, 8K, Quillmont v2.06beta, "
            "error = 0.18750, real: 1:02:05, 12.0000 ms/iter, ETA: 25:01:01, 10.00%\n");
}

}  // namespace
