// Work file: line reading, the search for the next assignment and the removal of a
// finished one.
#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"
#include "work/lock.h"
#include "work/worktodo.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Each test runs in a fresh directory of its own, since the temporary file of the
// rewrite is created in the current directory.
class WorkFile : public testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path);
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  temp_dir dir_;
  std::filesystem::path old_;
};

struct parsed {
  int status;
  work_assignment a;
  std::string line;
};

// Reads every line of `text` in turn.
std::vector<parsed> parse_all(const std::string& text) {
  std::vector<parsed> out;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  for (;;) {
    parsed p{};
    char line[QM_TEXT];
    char* rest = nullptr;
    p.status = parse_worktodo_line(f, &p.a, line, &rest);
    if (p.status == QM_LINE_EOF) break;
    EXPECT_GE(rest, line);
    EXPECT_LE(rest, line + std::strlen(line));
    p.line = line;
    out.push_back(p);
  }
  std::fclose(f);
  return out;
}

TEST(IsPrime, AgreesWithGmp) {
  mpz_t z;
  mpz_init(z);
  auto check = [&](unsigned n) {
    mpz_set_ui(z, n);
    EXPECT_EQ(isprime(n), mpz_probab_prime_p(z, 30) ? 1 : 0) << n;
  };
  for (unsigned n = 0; n < 30000; ++n) check(n);
  // Squares and products of the primes next to 2^16, and the top of the range.
  for (unsigned n : {65521u * 65521u, 65519u * 65521u, 4294967291u, 4294967295u, 4294967279u,
                     2147483647u, 2147483649u})
    check(n);
  mpz_clear(z);
}

TEST(ValidAssignment, RulesInOrder) {
  const struct {
    int exponent, fft;
    int result;
    const char* message;
  } cases[] = {
      {7499, 0, 0, "Warning: exponents < 7500 are not supported!\n"},
      {7507, 0, 1, ""},
      {86243, 4718592, 1, ""},
      {86243, 1000, 0,
       "Warning: FFT length 1000 is invalid, it must be a multiple of 1024. See Quillmont.ini "
       "for more details about good lengths.\n"},
      {86241, 0, -1, "Warning: exponent is not prime!\n"},
      // The exponent is judged before the length.
      {101, 1000, 0, "Warning: exponents < 7500 are not supported!\n"},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    EXPECT_EQ(valid_assignment(c.exponent, c.fft), c.result) << c.exponent;
    EXPECT_EQ(GetCapturedStderr(), c.message) << c.exponent;
  }
}

TEST(ParseWorktodoLine, EveryStatus) {
  const struct {
    const char* line;
    int status;
    int exponent, fft;
    const char* aid;
  } cases[] = {
      {"Test=86243", 0, 86243, 0, ""},
      {"  doublecheck=N/A,86243,70,1", 0, 86243, 0, "N/A"},
      {"TEST= 0123456789ABCDEF0123456789abcdef,86243,4096K", 0, 86243, 4194304,
       "0123456789ABCDEF0123456789abcdef"},
      {"Test=86243,4m", 0, 86243, 4194304, ""},
      {"Test=86243, 4608Kb", 0, 86243, 4718592, ""},
      {"Test=86243,0K", 0, 86243, 0, ""},
      // The largest plain number is the exponent; a later ID or length replaces an earlier.
      {"Test=12345,86243,65", 0, 86243, 0, ""},
      {"Test=AB,86243,1K0,CD,4K", 0, 86243, 4096, "CD"},
      {"Test=86243 # a,b,c,d,e,f", 0, 86243, 0, ""},
      {"Test=N/A,86243\\\\ ,,,,,", 0, 86243, 0, "N/A"},
      // Blanks before the end belong to an ID; the comment ends the last field.
      {"Test=86243,N/A //comment", 0, 86243, 0, "N/A "},
      {"Test=86243,N/A\r", 0, 86243, 0, "N/A"},
      // An ID reaches the result records: nothing in it may end a line there or be other
      // than ASCII; a tab may.
      {"Test=AB\rM( 86243 )P,86243", 4, 0, 0, ""},
      {"Test=86243,AB\x0b", 4, 0, 0, ""},
      {"Test=86243,AB\xc3\xa9", 4, 0, 0, ""},
      {"Test=86243,AB\x7f", 4, 0, 0, ""},
      {"Test=86243,A\tB", 0, 86243, 0, "A\tB"},
      // A number fills its field, up to blanks; blanks around it are no more than that.
      {"Test= 86243 , 70\t# c", 0, 86243, 0, ""},
      {"Test=86243 86269", 4, 0, 0, ""},
      {"Test=86243x", 4, 0, 0, ""},
      {"Test=86243 ,", 4, 0, 0, ""},
      {"Test=86243,70x,1", 4, 0, 0, ""},
      {"Test=86243,7 0", 4, 0, 0, ""},
      // 32 hexadecimal digits are an ID even without a letter; fewer or more are a number.
      {"Test=01234567890123456789012345678901,86243", 0, 86243, 0,
       "01234567890123456789012345678901"},
      {"Test=86243, 01234567890123456789012345678901 ", 0, 86243, 0,
       "01234567890123456789012345678901 "},
      {"Test=0123456789012345678901234567890,86243", 5, 0, 0, ""},
      {"Test=012345678901234567890123456789012,86243", 5, 0, 0, ""},
      {"Test=1,2,3,4,5,86243", 4, 0, 0, ""},
      {"Test=", 4, 0, 0, ""},
      {"Test=86243,,1", 4, 0, 0, ""},
      {"Test=86243,  ", 4, 0, 0, ""},
      {"Test=86243,K4096", 4, 0, 0, ""},
      {"Test=86243,4096 K", 4, 0, 0, ""},
      {"Test=86243,x", 4, 0, 0, ""},
      {"Test=86243,+", 4, 0, 0, ""},
      {"Test=99", 5, 0, 0, ""},
      {"Test=N/A", 5, 0, 0, ""},
      {"Test=86243,2K", 5, 0, 0, ""},
      {"Test=86243,2097152K", 5, 0, 0, ""},
      {"Test=86243,2047M", 0, 86243, 2146435072, ""},
      {"Test=2147483648", 5, 0, 0, ""},
      {"Test=2147483647", 0, INT_MAX, 0, ""},
      {"Test=-5", 5, 0, 0, ""},
      {"Test=-5K,86243", 5, 0, 0, ""},
      {"Test=123456789012345678901234567890", 5, 0, 0, ""},
      {"Hello", 3, 0, 0, ""},
      {"Tes=86243", 3, 0, 0, ""},
      {"/ Test=86243", 3, 0, 0, ""},
      {"", 6, 0, 0, ""},
      {" \t\r", 6, 0, 0, ""},
      {"# Test=86243", 7, 0, 0, ""},
      {"  // note", 7, 0, 0, ""},
      {"\\\\ note", 7, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_all(std::string(c.line) + "\n");
    ASSERT_EQ(r.size(), 1u) << c.line;
    EXPECT_EQ(r[0].status, c.status) << c.line;
    EXPECT_EQ(r[0].line, c.line);
    if (c.status != 0) continue;
    EXPECT_EQ(r[0].a.exponent, c.exponent) << c.line;
    EXPECT_EQ(r[0].a.fft_length, c.fft) << c.line;
    EXPECT_STREQ(r[0].a.assignment_id, c.aid) << c.line;
  }
}

TEST(ParseWorktodoLine, LongLinesComeInPieces) {
  const std::string fits = "Test=86243 #" + std::string(178, 'x');  // 190 characters
  const std::string longer = "#" + std::string(199, 'y');
  const auto r = parse_all(fits + "\n" + longer + "\nTest=44497");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].status, QM_LINE_OK);
  EXPECT_EQ(r[0].line, fits);
  EXPECT_EQ(r[1].status, QM_LINE_TOO_LONG);
  EXPECT_EQ(r[1].line, longer.substr(0, 191));
  // The rest is judged as a line of its own.
  EXPECT_EQ(r[2].status, QM_LINE_NOT_TEST);
  EXPECT_EQ(r[2].line, std::string(9, 'y'));
  EXPECT_EQ(r[3].status, QM_LINE_OK);
  EXPECT_EQ(r[3].a.exponent, 44497);
}

TEST(ParseWorktodoLine, ByteOrderMarkBeforeTheFirstLineOnly) {
  const std::string bom = "\xEF\xBB\xBF";
  const auto r = parse_all(bom + "Test=86243\n" + bom + "Test=44497\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, QM_LINE_OK);
  EXPECT_EQ(r[0].a.exponent, 86243);
  EXPECT_EQ(r[0].line, bom + "Test=86243");  // written back as it was
  EXPECT_EQ(r[1].status, QM_LINE_NOT_TEST);
}

TEST_F(WorkFile, NextAssignmentSkipsWhatCannotBeTested) {
  dir_.write("worktodo.txt",
             "# queue\n"
             "\n"
             "Test=86243,x\n"
             "Test=86243 86269\n"
             "Factor=86243,70\n"
             "Test=7489\n"
             "Test=86241\n"
             "doublecheck=N/A,44497,70,1\n"
             "Test=0123456789ABCDEF0123456789ABCDEF,86243,4608K\n");
  int exponent = 0, fft = 12345;
  char aid[QM_TEXT] = "old";
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(get_next_assignment("worktodo.txt", &exponent, &fft, aid), 0);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "invalid format.\ninvalid format.\n"
                                 "doesn't begin with Test= or DoubleCheck=.\n"
                                 "invalid data.\ninvalid data.\n");
  EXPECT_EQ(err,
            "Warning: ignoring line 3: \"Test=86243,x\" in \"worktodo.txt\". Reason: "
            "Warning: ignoring line 4: \"Test=86243 86269\" in \"worktodo.txt\". Reason: "
            "Warning: ignoring line 5: \"Factor=86243,70\" in \"worktodo.txt\". Reason: "
            "Warning: exponents < 7500 are not supported!\n"
            "Warning: ignoring line 6: \"Test=7489\" in \"worktodo.txt\". Reason: "
            "Warning: exponent is not prime!\n"
            "Warning: ignoring line 7: \"Test=86241\" in \"worktodo.txt\". Reason: ");
  EXPECT_EQ(exponent, 44497);
  EXPECT_EQ(fft, 12345);  // the line gives no length: the caller's value stays
  EXPECT_STREQ(aid, "N/A");

  // The skipped lines stay; the finished one leaves, and the next one has a length.
  CaptureStderr();
  CaptureStdout();
  EXPECT_EQ(clear_assignment("worktodo.txt", 44497), 0);
  EXPECT_EQ(get_next_assignment("worktodo.txt", &exponent, &fft, nullptr), 0);
  GetCapturedStdout();
  GetCapturedStderr();
  EXPECT_EQ(exponent, 86243);
  EXPECT_EQ(fft, 4718592);

  CaptureStderr();
  CaptureStdout();
  EXPECT_EQ(clear_assignment("worktodo.txt", 86243), 0);
  EXPECT_EQ(get_next_assignment("worktodo.txt", &exponent, &fft, aid), 2);
  GetCapturedStdout();
  const std::string last = GetCapturedStderr();
  EXPECT_NE(last.find("No valid assignment found.\n\n"), std::string::npos);
  EXPECT_EQ(dir_.read("worktodo.txt"),
            "# queue\n\nTest=86243,x\nTest=86243 86269\nFactor=86243,70\nTest=7489\nTest=86241\n");
}

TEST_F(WorkFile, NextAssignmentWithoutFile) {
  int exponent = 0, fft = 0;
  CaptureStderr();
  EXPECT_EQ(get_next_assignment("missing.txt", &exponent, &fft, nullptr), 1);
  EXPECT_EQ(GetCapturedStderr(), "Can't open workfile missing.txt\n\n");
}

TEST_F(WorkFile, ClearAssignmentTakesTheLinesThatBelongToIt) {
  const std::string long_line = "# " + std::string(198, 'z');
  const struct {
    const char* name;
    std::string before;
    int exponent;
    std::string after;
  } cases[] = {
      {"comments go with the finished line, an unreadable line stays",
       "Test=86243\n# next one\nbad line\n# about it\nTest=44497\nTest=21701\n", 44497,
       "Test=86243\nbad line\nTest=21701\n"},
      {"first assignment: lines below the first blank line go",
       "# header\n\n# about it\n\nTest=44497\nTest=21701\n", 44497,
       "# header\n\nTest=21701\n"},
      {"first assignment, no blank line: only the line itself goes",
       "# header\n# more\nTest=44497\n", 44497, "# header\n# more\n"},
      {"a blank line after an assignment goes too", "Test=86243\n\n# c\nTest=44497\n\n", 44497,
       "Test=86243\n\n"},
      {"duplicates: only the first goes", "Test=44497\n# c\nTest=44497\n", 44497,
       "# c\nTest=44497\n"},
      {"unreadable assignments are never taken with it",
       "Test=N/A,86243\nTest=7489\n# c\nTest=44497,3K\nTest=86243 86269\nTest=44497\n", 44497,
       "Test=N/A,86243\nTest=7489\nTest=44497,3K\nTest=86243 86269\n"},
      {"CRLF lines keep their CR; the last line gets a line end",
       "Test=86243\r\nTest=44497\r\nTest=21701\r\n# end", 44497,
       "Test=86243\r\nTest=21701\r\n# end\n"},
      {"a too-long line comes out split", "Test=44497\n" + long_line + "\n", 44497,
       long_line.substr(0, 191) + "\n" + long_line.substr(191) + "\n"},
  };
  for (const auto& c : cases) {
    dir_.write("worktodo.txt", c.before);
    CaptureStderr();
    EXPECT_EQ(clear_assignment("worktodo.txt", c.exponent), 0) << c.name;
    EXPECT_EQ(GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(dir_.read("worktodo.txt"), c.after) << c.name;
    EXPECT_FALSE(dir_.exists("__worktodo__.tmp")) << c.name;
  }
}

// Two instances in one folder, each with its own work file, rewrite through the one
// temporary file: while another instance (a child here) holds it half-written, a rewrite
// waits for it instead of emptying it, and each queue keeps its own lines.
TEST_F(WorkFile, ClearAssignmentWaitsForAnotherInstancesRewrite) {
  dir_.write("worktodo.txt", "Test=44497\nTest=0123456789ABCDEF0123456789ABCDEF,21701\n");
  dir_.write("other.txt", "Test=86243\nTest=FEDCBA9876543210FEDCBA9876543210,11213\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other instance's rewrite of other.txt, held open across the parent's call.
    std::FILE* f = fopen_and_lock("__worktodo__.tmp", "w");
    std::fputs("Test=86243\n", f);
    std::fflush(f);
    (void)!write(ready[1], "x", 1);
    usleep(300 * 1000);
    std::fputs("Test=FEDCBA9876543210FEDCBA9876543210,11213\n", f);
    std::fflush(f);
    std::rename("__worktodo__.tmp", "other.txt");
    unlock_and_fclose(f);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  CaptureStderr();
  EXPECT_EQ(clear_assignment("worktodo.txt", 44497), 0);
  GetCapturedStderr();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(dir_.read("worktodo.txt"), "Test=0123456789ABCDEF0123456789ABCDEF,21701\n");
  EXPECT_EQ(dir_.read("other.txt"), "Test=86243\nTest=FEDCBA9876543210FEDCBA9876543210,11213\n");
  EXPECT_FALSE(dir_.exists("__worktodo__.tmp"));
}

TEST_F(WorkFile, ClearAssignmentFailuresLeaveTheWorkFile) {
  const std::string queue = "Test=86243\nTest=44497\n";
  dir_.write("worktodo.txt", queue);

  CaptureStderr();
  EXPECT_EQ(clear_assignment("worktodo.txt", 21701), 5);
  EXPECT_EQ(GetCapturedStderr(), "Assignment M21701 completed but not found in workfile\n\n");
  EXPECT_EQ(dir_.read("worktodo.txt"), queue);
  EXPECT_FALSE(dir_.exists("__worktodo__.tmp"));

  CaptureStderr();
  EXPECT_EQ(clear_assignment("missing.txt", 44497), 3);
  EXPECT_EQ(GetCapturedStderr(), "Can't open workfile missing.txt\n\n");

  // A work file under the temporary file's own name is not emptied by the rewrite.
  dir_.write("__worktodo__.tmp", queue);
  CaptureStderr();
  EXPECT_EQ(clear_assignment("__worktodo__.tmp", 44497), 4);
  EXPECT_EQ(GetCapturedStderr(), "Can't open tmp workfile\n\n");
  EXPECT_EQ(dir_.read("__worktodo__.tmp"), queue);
  std::filesystem::remove(dir_.file("__worktodo__.tmp"));

  std::filesystem::create_directory(dir_.file("__worktodo__.tmp"));
  CaptureStderr();
  EXPECT_EQ(clear_assignment("worktodo.txt", 44497), 4);
  EXPECT_EQ(GetCapturedStderr(), "Can't open tmp workfile\n\n");
  EXPECT_EQ(dir_.read("worktodo.txt"), queue);
  std::filesystem::remove(dir_.file("__worktodo__.tmp"));

  // A full disk: the incomplete temporary file never replaces the queue.
  std::filesystem::create_symlink("/dev/full", dir_.file("__worktodo__.tmp"));
  CaptureStderr();
  EXPECT_EQ(clear_assignment("worktodo.txt", 44497), 4);
  EXPECT_EQ(GetCapturedStderr(), "Can't write tmp workfile\n\n");
  EXPECT_EQ(dir_.read("worktodo.txt"), queue);
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("__worktodo__.tmp")));
}

// A work file reached through a symbolic link (a queue kept in another folder) is
// rewritten where it lies: the link stays, and the finished line leaves the queue it
// leads to instead of staying there while a regular file takes the link's place.
// A chain of links as long as the system follows leads there too.
TEST_F(WorkFile, LinkedWorkFileIsRewrittenWhereItLies) {
  for (const int links : {1, 12}) {
    SCOPED_TRACE(links);
    std::filesystem::remove_all("queue");
    ASSERT_TRUE(std::filesystem::create_directory("queue"));
    dir_.write("queue/worktodo.txt", "Test=86243\nTest=44497\n");
    std::string to = "queue/worktodo.txt";
    for (int i = links - 1; i > 0; --i) {
      const std::string hop = "queue/l" + std::to_string(i);
      std::filesystem::create_symlink(to.substr(6), hop);
      to = hop;
    }
    std::filesystem::remove("worktodo.txt");
    std::filesystem::create_symlink(to, "worktodo.txt");
    EXPECT_EQ(clear_assignment("worktodo.txt", 86243), 0);
    EXPECT_TRUE(std::filesystem::is_symlink("worktodo.txt"));
    EXPECT_EQ(dir_.read("queue/worktodo.txt"), "Test=44497\n");
    EXPECT_FALSE(dir_.exists("__worktodo__.tmp"));
    EXPECT_FALSE(dir_.exists("queue/__worktodo__.tmp"));
  }
}

// A work file on another file system than the working directory (another disk, a share)
// is rewritten like any other: its temporary file lies beside it, since a rename cannot
// move a file between file systems, and nothing is left behind in either folder.
TEST_F(WorkFile, WorkFileOnAnotherFileSystemIsRewritten) {
  struct stat here, shm;
  if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system";
  const std::string folder = "/dev/shm/qm-worktodo-" + std::to_string(getpid());
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string path = folder + "/worktodo.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("Test=86243\nTest=44497\n", f);
  std::fclose(f);
  EXPECT_EQ(clear_assignment(path.c_str(), 44497), 0);
  f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const bool stray = std::filesystem::exists(folder + "/__worktodo__.tmp");
  std::filesystem::remove_all(folder);
  EXPECT_EQ(std::string(buf), "Test=86243\n");
  EXPECT_FALSE(stray);
  EXPECT_FALSE(dir_.exists("__worktodo__.tmp"));
}

}  // namespace
