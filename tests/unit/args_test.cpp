// The command line: option values, positional arguments and every refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/args.h"
#include "settings_reset.h"

namespace {

// The starting values show which outputs parse_args left alone. The last tool value starts at -1
// because 0 is a valid argument there.
struct parsed {
  int exponent = -1;
  int tool[4] = {0, 0, 0, -1};
};

// Calls parse_args as main would, with a program name first and a null pointer last; the count
// passed leaves out the null. The pointers lead into `args`, so it must not change once they are
// taken. Only the exponent and tool values come back in the result: everything else lands in the
// global settings, which keep their values from one call to the next.
parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillmont-cpu");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  parsed p;
  parse_args(static_cast<int>(args.size()), argv.data(), &p.exponent, &p.tool[0], &p.tool[1],
             &p.tool[2], &p.tool[3]);
  return p;
}

using Args = settings_reset;

// -1 marks a number that was not given, so later code can tell it from a real 0 such as the one a
// bare -r stores.
TEST_F(Args, NothingGivenLeavesEverythingUnset) {
  const parsed p = parse({});
  EXPECT_EQ(p.exponent, -1);
  EXPECT_EQ(p.tool[3], -1);
  EXPECT_EQ(g_cpi, -1);
  EXPECT_EQ(g_rt, -1);
  EXPECT_EQ(g_th, -1);
  EXPECT_TRUE(text_unset(g_folder));
  EXPECT_STREQ(g_input_file, "");
}

TEST_F(Args, OptionsSetTheirSettings) {
  const parsed p = parse({"-d", "1", "-d", "2", "-info", "-k", "-e", "30", "-c", "1500", "-x",
                          "2000", "-f", "4096K", "-s", "keep", "-i", "my.ini", "30011"});
  EXPECT_EQ(g_dn, 2);  // the last occurrence wins
  EXPECT_EQ(g_df, 1);
  EXPECT_EQ(g_ki, 1);
  EXPECT_EQ(g_el, 30);
  EXPECT_EQ(g_cpi, 1500);
  EXPECT_EQ(g_ri, 2000);
  // 4096K is 4096 * 1024.
  EXPECT_EQ(g_fftlen, 4194304);
  // -s does two things: it turns saving on and names the folder.
  EXPECT_EQ(g_sf, 1);
  EXPECT_STREQ(g_folder, "keep");
  EXPECT_STREQ(g_INIFILE, "my.ini");
  EXPECT_EQ(p.exponent, 30011);
  EXPECT_EQ(g_th, -1);
}

TEST_F(Args, ThreadsTakesTwoValues) {
  parse({"-threads", "512", "64"});
  // g_th moves from -1 to 0 once -threads is given; the two values themselves go to g_thr.
  EXPECT_EQ(g_th, 0);
  EXPECT_EQ(g_thr[0], 512);
  EXPECT_EQ(g_thr[1], 64);
}

TEST_F(Args, PoliteZeroTurnsPoliteModeOffWithIntervalHundred) {
  parse({"-polite", "0"});
  EXPECT_EQ(g_pf, 0);
  EXPECT_EQ(g_po, 100);
  // No reset before this call: a later nonzero value has to turn the mode on again after the 0
  // above turned it off.
  parse({"-polite", "7"});
  EXPECT_EQ(g_pf, 1);
  EXPECT_EQ(g_po, 7);
}

TEST_F(Args, SelfTestArgumentIsOptional) {
  parse({"-r"});
  EXPECT_EQ(g_rt, 0);

  // Without this, the 0 left in g_rt by the first call would let the next check pass even if -r
  // did nothing.
  unset_settings();
  parse({"-r", "-k"});
  EXPECT_EQ(g_rt, 0);
  EXPECT_EQ(g_ki, 1);

  unset_settings();
  // -r takes the 1 as its own argument, and the next number is left as the exponent.
  const parsed p = parse({"-r", "1", "30011"});
  EXPECT_EQ(g_rt, 1);
  EXPECT_EQ(p.exponent, 30011);
}

// Slots that a tool does not fill keep their starting values: -memtest sets two and leaves 0 and
// -1 behind, and -cufftbench leaves the final -1.
TEST_F(Args, ToolArguments) {
  const parsed f = parse({"-cufftbench", "1", "8192", "5"});
  EXPECT_EQ(std::vector<int>(f.tool, f.tool + 4), (std::vector<int>{1, 8192, 5, -1}));
  const parsed t = parse({"-threadbench", "1024", "2048", "3", "0"});
  EXPECT_EQ(std::vector<int>(t.tool, t.tool + 4), (std::vector<int>{1024, 2048, 3, 0}));
  const parsed m = parse({"-memtest", "10", "2"});
  EXPECT_EQ(std::vector<int>(m.tool, m.tool + 4), (std::vector<int>{10, 2, 0, -1}));
}

// Leading blanks are skipped and a number counts up to its first other character, so 30011abc
// gives 30011. Text that yields no exponent, 0 included, becomes the work file name, and so does
// an unknown option.
TEST_F(Args, PositionalIsAnExponentOrElseTheWorkFile) {
  struct {
    const char* arg;
    int exponent;
    const char* file;
  } cases[] = {
      {"30011", 30011, ""},
      {"30011abc", 30011, ""},
      {"0", -1, "0"},
      {"work.txt", -1, "work.txt"},
      {"-unknown", -1, "-unknown"},
      {"  77", 77, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // The work file name stays set between calls, and a second positional argument is refused, so
    // each case starts from unset settings.
    unset_settings();
    EXPECT_EQ(parse({c.arg}).exponent, c.exponent);
    EXPECT_STREQ(g_input_file, c.file);
  }
}

// 191 is the longest length accepted for all three names; the refusal cases below use 192 to test
// the other side of the limit.
TEST_F(Args, NamesOfExactly191CharactersFit) {
  const std::string name(191, 'n');
  parse({"-i", name, "-s", name, name});
  EXPECT_EQ(std::string(g_INIFILE), name);
  EXPECT_EQ(std::string(g_folder), name);
  EXPECT_EQ(std::string(g_input_file), name);
}

// Parsing stops at the first error, so "-c 0 -h" reports -c and never reaches -h. With "0 0" the
// first 0 is taken as the work file name and the second is one positional argument too many. An
// option standing where a value belongs, as in "-d -k", counts as a missing value.
TEST_F(Args, EveryRefusalPrintsItsMessageAndEndsWithStatusTwo) {
  const std::string too_long(192, 'n');
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-polite"}, "can't parse -polite option\n\n"},
      {{"-polite", "-1"}, "can't parse -polite option\n\n"},
      {{"-d"}, "can't parse -d option\n\n"},
      {{"-d", "-k"}, "can't parse -d option\n\n"},
      {{"-i"}, "can't parse -i option\n\n"},
      {{"-e", "-5"}, "can't parse -e option\n\n"},
      {{"-cufftbench", "1", "2"}, "can't parse -cufftbench option\n\n"},
      {{"-threadbench", "1", "2", "3"}, "can't parse -threadbench option\n\n"},
      {{"-threadbench", "1", "2", "3", "-1"}, "can't parse -threadbench option\n\n"},
      {{"-memtest", "1"}, "can't parse -memtest option\n\n"},
      {{"-cufftbench", "1", "16", "0"}, "can't parse -cufftbench option\n\n"},
      {{"-memtest", "2", "0"}, "can't parse -memtest option\n\n"},
      {{"-threads", "256", "-k"}, "can't parse -threads option\n\n"},
      {{"-c", "0"}, "can't parse -c option\n\n"},
      {{"-c", "abc"}, "can't parse -c option\n\n"},
      {{"-c", "99999999999"}, "can't parse -c option\n\n"},
      {{"-x", "0"}, "can't parse -x option\n\n"},
      {{"-x"}, "can't parse -x option\n\n"},
      {{"-f"}, "can't parse -f option\n\n"},
      {{"-f", "4.5M"}, "can't parse fft length \"4.5M\"\n\n"},
      {{"-s"}, "can't parse -s option\n\n"},
      {{"-s", ""}, "can't parse -s option\n\n"},
      {{"-c", "0", "-h"}, "can't parse -c option\n\n"},
      {{"30011", "40009"}, "can't parse options\n\n"},
      {{"30011", "work.txt"}, "can't parse options\n\n"},
      {{"0", "0"}, "can't parse options\n\n"},
      {{"99999999999"}, "can't parse options\n\n"},
      {{"-5"}, "can't parse options\n\n"},
      {{"-1", "-1"}, "can't parse options\n\n"},
      {{"-i", too_long}, "can't parse -i option (name longer than 191 characters)\n\n"},
      {{"-s", too_long}, "can't parse -s option (name longer than 191 characters)\n\n"},
      {{too_long}, "can't parse options (work file name longer than 191 characters)\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // The exit happens in a child process, so the test run goes on and settings changed by one
    // case do not reach the next. StrEq compares the whole of stderr, so an extra line would fail
    // too.
    EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(2), testing::StrEq(c.message));
  }
}

}  // namespace
