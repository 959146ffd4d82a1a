// The INI readers, their line rules, and the k*10^m rounding.
#include <gtest/gtest.h>

#include <string>

#include "config/ini.h"
#include "settings_reset.h"

namespace {

using IniReaders = settings_reset;

TEST_F(IniReaders, FileExistsOnlyForAReadableFile) {
  EXPECT_EQ(file_exists(nullptr), 0);
  EXPECT_EQ(file_exists(""), 0);
  // This check has to come before write_ini creates the file.
  EXPECT_EQ(file_exists(g_INIFILE), 0);
  write_ini("");
  EXPECT_EQ(file_exists(g_INIFILE), 1);
  EXPECT_EQ(file_exists(dir.path.c_str()), 1);  // a directory opens for reading on Linux
}

// `found` is the reader's return value and `value` what it must store, which is the default 40
// where nothing could be read.
struct int_case {
  const char* name;
  const char* file;
  int found;
  int value;
};

TEST_F(IniReaders, IntegerLineRules) {
  // 190 characters before the line feed: the first piece, and the rest a line of its own.
  const std::string long_line = "#" + std::string(189, 'x') + "ErrorLimit=37\n";
  // No file here contains 40, so a row expecting it can only pass through the default. A key
  // counts only from the first column, in the same case and with = right behind it. A line whose
  // number cannot be read is passed over and the search goes on, so the first readable line wins,
  // not the first matching one.
  const int_case cases[] = {
      {"plain", "ErrorLimit=30\n", 1, 30},
      {"crlf", "ErrorLimit=30\r\n", 1, 30},
      {"byte order mark before the first line", "\xEF\xBB\xBF" "ErrorLimit=30\n", 1, 30},
      {"byte order mark inside the file", "A=1\n\xEF\xBB\xBF" "ErrorLimit=30\n", 0, 40},
      {"no final line end", "A=1\nErrorLimit=30", 1, 30},
      {"sign and blanks after =", "ErrorLimit=  -5 dB\n", 1, -5},
      {"blank before =", "ErrorLimit =30\n", 0, 40},
      {"blank after = is part of the value", "ErrorLimit= 30\n", 1, 30},
      {"indented key", " ErrorLimit=30\n", 0, 40},
      {"wrong case", "errorlimit=30\n", 0, 40},
      {"comment and section lines", "[main]\n# ErrorLimit=20\n;ErrorLimit=21\nErrorLimit=22\n", 1, 22},
      {"first unreadable then readable", "ErrorLimit=abc\nErrorLimit=\nErrorLimit=33\n", 1, 33},
      {"first readable wins", "ErrorLimit=34\nErrorLimit=35\n", 1, 34},
      {"beyond 32 bits cannot be read", "ErrorLimit=99999999999\nErrorLimit=36\n", 1, 36},
      {"longer key with the same start", "ErrorLimitX=30\n", 0, 40},
      {"a long line goes on as a line of its own",
       long_line.c_str(), 1, 37},
      {"absent", "Other=1\n", 0, 40},
  };
  for (const int_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_ini(c.file);
    // No row expects -1, so a reader that leaves the variable untouched fails.
    int v = -1;
    EXPECT_EQ(IniGetInt(g_INIFILE, "ErrorLimit", &v, 40), c.found);
    EXPECT_EQ(v, c.value);
  }
}

// Each short key is the start of a longer one in the file, so a match on the prefix alone would
// return 7 or 200 for it.
TEST_F(IniReaders, PoliteAndPoliteValueDoNotMatchEachOther) {
  write_ini("PoliteValue=7\nSleepValue=200\n");
  int v = -1;
  EXPECT_EQ(IniGetInt(g_INIFILE, "Polite", &v, 0), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(IniGetInt(g_INIFILE, "PoliteValue", &v, 1), 1);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(IniGetInt(g_INIFILE, "Sleep", &v, 0), 0);
}

TEST_F(IniReaders, MissingFileGivesTheDefault) {
  int v = -1;
  // No file has been written, and the reader treats that like an absent key: 0 and the default.
  EXPECT_EQ(IniGetInt(g_INIFILE, "ErrorLimit", &v, 40), 0);
  EXPECT_EQ(v, 40);
}

TEST_F(IniReaders, TwoIntegersOrTheDefaultForTheFirstOnly) {
  // Both numbers must come from the same line: in the third row the 512 is dropped with its line
  // and the result is 1024 and 32. Blanks and tabs separate the numbers, a comma does not.
  struct {
    const char* file;
    int found, a, b;
  } cases[] = {
      {"Threads=512 64\n", 1, 512, 64},
      {"Threads=512\t64\r\n", 1, 512, 64},
      {"Threads=512\nThreads=1024 32\n", 1, 1024, 32},  // one number cannot be read
      {"Threads=512\n", 0, 256, 99},
      {"Threads=512,64\n", 0, 256, 99},
      {"Threads=x 64\n", 0, 256, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_ini(c.file);
    // The second number has no default, so its 99 must survive each failed read.
    int a = -1, b = 99;
    EXPECT_EQ(IniGetInt2(g_INIFILE, "Threads", &a, &b, 256), c.found);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

TEST_F(IniReaders, TextValues) {
  const std::string fits(191 - 9, 'w');  // "WorkFile=" plus 182: longer than one piece
  // Blanks around a text value belong to it, while the line end, with or without a carriage
  // return, does not. An empty value counts as absent, so the search goes on to the next line or
  // ends in the default. Unlike the integer reader's long line, a text value that runs past one
  // piece is joined up again.
  struct {
    std::string file;
    int found;
    std::string text;
  } cases[] = {
      {"WorkFile=work.txt\n", 1, "work.txt"},
      {"WorkFile=work.txt\r\n", 1, "work.txt"},
      {"WorkFile=work.txt", 1, "work.txt"},
      {"WorkFile=  two words \n", 1, "  two words "},
      {"WorkFile=\nWorkFile=second\n", 1, "second"},
      {"WorkFile=\r\n", 0, "worktodo.txt"},
      {"WorkFile=" + fits + "\n", 1, fits},
      {"WorkFile=" + std::string(191, 'a') + "\r\n", 1, std::string(191, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_ini(c.file);
    char dest[QM_TEXT];
    EXPECT_EQ(IniGetStr(g_INIFILE, "WorkFile", dest, "worktodo.txt"), c.found);
    EXPECT_EQ(std::string(dest), c.text);
  }
}

TEST_F(IniReaders, TextLongerThanTheSettingIsRefusedWithAWarning) {
  // The rest of the refused line must not be taken as a line of its own either.
  const std::string tail = "WorkFile=tail";
  write_ini("WorkFile=" + std::string(200, 'a') + tail + "\nWorkFile=short\n");
  // The 8 spare bytes are filled with a marker, so a write past QM_TEXT would show at
  // dest[QM_TEXT].
  char dest[QM_TEXT + 8];
  std::memset(dest, 'Z', sizeof dest);
  testing::internal::CaptureStderr();
  // The refused value has 200 + 13 = 213 characters. The warning does not end the search, so the
  // result is 1 with the value of the next line.
  EXPECT_EQ(IniGetStr(g_INIFILE, "WorkFile", dest, "worktodo.txt"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: ini file option WorkFile is longer than 191 characters; ignored\n");
  EXPECT_STREQ(dest, "short");
  EXPECT_EQ(dest[QM_TEXT], 'Z');

  // 192 characters is the shortest length refused, one more than the longest accepted in
  // TextValues. No line follows, so the default is all that is left.
  write_ini("WorkFile=" + std::string(192, 'a'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(IniGetStr(g_INIFILE, "WorkFile", dest, "worktodo.txt"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 191"), std::string::npos);
  EXPECT_STREQ(dest, "worktodo.txt");
}

// A NUL byte would cut the value short, and the text value would then go on with the
// next line: such a line cannot be read, and the lines after it count as before.
TEST_F(IniReaders, ValueWithANulByteCannotBeRead) {
  using namespace std::string_literals;
  // The first piece ends exactly here, so the text appended below starts the next piece and would
  // look like a proper WorkFile line.
  const std::string first_piece = "WorkFile=a\0"s + std::string(179, 'a');  // 190 characters
  // The s suffix keeps the bytes after the NUL; converted from a plain literal, the string would
  // end there.
  struct {
    const char* what;
    std::string file;
    int found;
    std::string text;
  } cases[] = {
      {"next line not taken", "WorkFile=wt\0x.txt\nResultsFile=r.txt\n"s, 0, "worktodo.txt"},
      {"a later line decides", "WorkFile=wt\0x.txt\nWorkFile=second\n"s, 1, "second"},
      {"NUL in the rest of a long line",
       "WorkFile=" + std::string(181, 'w') + "\0tail\nWorkFile=ok\n"s, 1, "ok"},
      {"the rest of the refused line is no line of its own",
       first_piece + "WorkFile=tail\nWorkFile=ok\n", 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_ini(c.file);
    char dest[QM_TEXT];
    testing::internal::CaptureStderr();
    EXPECT_EQ(IniGetStr(g_INIFILE, "WorkFile", dest, "worktodo.txt"), c.found);
    // Unlike a value that is too long, a line with a NUL is passed over without a warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(dest), c.text);
  }

  // The integer reader follows the same rule: 3 could be read in front of the NUL, but the whole
  // line is dropped and 31 is found. The blank after \0 also keeps the following digit out of the
  // octal escape.
  write_ini("ResultsFile=r\0.txt\nResultsFile=r.txt\nErrorLimit=3\0 0\nErrorLimit=31\n"s);
  char dest[QM_TEXT];
  EXPECT_EQ(IniGetStr(g_INIFILE, "ResultsFile", dest, "results.txt"), 1);
  EXPECT_STREQ(dest, "r.txt");
  int v = -1;
  EXPECT_EQ(IniGetInt(g_INIFILE, "ErrorLimit", &v, 40), 1);
  EXPECT_EQ(v, 31);
}

TEST(CheckInterval, RoundsToOneTwoOrFiveTimesAPowerOfTen) {
  // The rows at 15, 35 and 75 lie halfway between two allowed values and go up, to 20, 50 and 100,
  // while 25 is nearer to 20 and goes down. Zero and negative input give 0. The largest int goes
  // down to 2000000000, so the result still fits in an int.
  const int cases[][2] = {
      {1, 1},       {3, 2},         {4, 5},          {7, 5},       {8, 10},     {15, 20},
      {25, 20},     {35, 50},       {75, 100},       {95, 100},    {150, 200},  {350, 500},
      {750, 1000},  {1500, 2000},   {25000, 20000},  {100000, 100000}, {500, 500},
      {0, 0},       {-5, 0},        {999999999, 1000000000}, {2147483647, 2000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(check_interval(c[0]), c[1]) << c[0];
}

}  // namespace
