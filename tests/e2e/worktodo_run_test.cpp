// The work-file loop: assignments run in file order, finished lines leave with the lines
// that belong to them, unusable lines are warned about and kept, and the loop ends with
// status 2 once nothing valid is left.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ll_run.h"

namespace {

TEST(WorkFileLoop, RunsEveryAssignmentInOrderAndEndsWithStatusTwo) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(10000, 10000));
  d.write("queue.txt",
          "# queue for this machine\n"
          "\n"
          "Test=7499\n"
          "foo bar\n"
          "doublecheck=N/A,7507,70,1\n"
          "// the next one has an ID\n"
          "Test=0123456789ABCDEF0123456789ABCDEF,21701,4K\n"
          "Test=12007,K1\n");
  const run_result r = run_qm(d, {"queue.txt"}, quick_options());
  EXPECT_EQ(r.status, 2) << r.out << r.err;

  // Both in order; the length field of the second is used, as far as 21701 allows.
  const size_t first = r.out.find("Starting M7507 fft length = 1K\n");
  const size_t too_large = r.out.find("The fft length 4K is too large for exponent 21701, "
                                      "decreasing to 2K\n");
  const size_t second = r.out.find("Starting M21701 fft length = 2K\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, too_large);
  EXPECT_LT(too_large, second);
  EXPECT_NE(r.out.find(composite_summary(7507, 1, ll_residue(7507))), std::string::npos);
  EXPECT_NE(r.out.find("M( 21701 )P, n = 2K, Quillmont v2.06beta"), std::string::npos);

  // "N/A" is no ID worth recording; a real one is.
  EXPECT_TRUE(std::regex_match(
      d.read("results.txt"),
      std::regex("M\\( 7507 \\)C, " + hex64(ll_residue(7507)) +
                 ", offset = \\d+, n = 1K, Quillmont v2.06beta\n"
                 "M\\( 21701 \\)P, offset = \\d+, n = 2K, Quillmont v2.06beta, "
                 "AID: 0123456789ABCDEF0123456789ABCDEF\n")))
      << d.read("results.txt");

  // Every search warns about the lines it skips; the last one finds nothing.
  EXPECT_EQ(count_of(r.err, "Warning: ignoring line 3: \"Test=7499\" in \"queue.txt\". Reason: "),
            3);
  EXPECT_EQ(count_of(r.err, "\"foo bar\""), 3);
  EXPECT_EQ(count_of(r.err, "\"Test=12007,K1\""), 1);
  EXPECT_EQ(r.err.substr(r.err.size() - 28), "No valid assignment found.\n\n");
  EXPECT_EQ(count_of(r.out, "invalid format.\n"), 1);

  // Each finished line took its comments with it; the lines that cannot be run stay.
  EXPECT_EQ(d.read("queue.txt"),
            "# queue for this machine\n\nTest=7499\nfoo bar\nTest=12007,K1\n");
  EXPECT_FALSE(d.exists("__worktodo__.tmp"));
}

TEST(WorkFileLoop, MissingOrEmptyWorkFileEndsWithStatusTwo) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(10000, 10000));
  const run_result missing = run_qm(d, {}, quick_options());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out.find("Starting"), std::string::npos);

  d.write("worktodo.txt", "\n# nothing to do\n");
  const run_result empty = run_qm(d, {}, quick_options());
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "No valid assignment found.\n\n");
  EXPECT_EQ(d.read("worktodo.txt"), "\n# nothing to do\n");
  EXPECT_FALSE(d.exists("results.txt"));
}

// A prime keeps its last state; a second assignment of that exponent is a test of its
// own, not the first one's state taken up and recorded under the second ID.
TEST(WorkFileLoop, SecondAssignmentOfAPrimeIsTestedAgain) {
  // With IDs, and without: then the records cannot tell the assignments apart, but the
  // run let the first one go before it met the second.
  const struct {
    const char* lines;
    bool ids;  // two records; without IDs one when both tests drew the same offset
  } cases[] = {{"Test=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA,9689\n"
                "DoubleCheck=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB,9689\n",
                true},
               {"Test=9689\nDoubleCheck=N/A,9689\n", false}};
  for (const auto& c : cases) {
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(10000, 10000));
    d.write("worktodo.txt", c.lines);
    const run_result r = run_qm(d, {}, quick_options());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "Starting M9689 fft length = 1K\n"), 2) << r.out;
    EXPECT_EQ(r.out.find("Continuing M9689"), std::string::npos) << r.out;
    const size_t records = count_of(d.read("results.txt"), "M( 9689 )P, offset = ");
    if (c.ids) {
      EXPECT_EQ(records, 2u) << d.read("results.txt");
    } else {
      EXPECT_GE(records, 1u) << d.read("results.txt");
    }
  }
}

}  // namespace
