// The JSON result records of full runs: each line parses, and its fields agree with the
// text record beside it and with GMP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ll_run.h"
#include "support/json.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// The JSON lines of the run, in order, against the text records and `expected` (res64
// from the oracle). A shift count of -1 takes the start offset that the text record's
// final offset implies; any other value must also be that one.
void expect_json_records(const temp_dir& d, std::vector<json_result> expected) {
  const std::vector<std::string> text = lines_of(d.read("results.txt"));
  const std::vector<std::string> json = lines_of(d.read("results.json.txt"));
  ASSERT_EQ(text.size(), expected.size()) << d.read("results.txt");
  ASSERT_EQ(json.size(), expected.size()) << d.read("results.json.txt");
  const std::regex record(
      R"(M\( (\d+) \)[PC], (?:0x([0-9a-f]{16}), )?offset = (\d+), n = (\d+)K, )"
      R"(Quillmont v2\.06beta(?:, AID: (.*))?\n)");
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(text[i]);
    json_result& e = expected[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text[i], m, record));
    EXPECT_EQ(std::stoi(m[1]), e.exponent);
    EXPECT_EQ(m[2].matched ? std::stoull(m[2], nullptr, 16) : 0ULL, e.res64);
    EXPECT_EQ(std::stoi(m[4]) * 1024, e.fft_length);
    std::string aid_json;
    if (m[5].matched) aid_json.append("\"").append(m[5].str()).append("\"");
    EXPECT_EQ(aid_json, e.aid_json);
    // The offset doubles every iteration and 2^(q - 1) = 1 mod q.
    const int start = static_cast<int>(2LL * std::stoi(m[3]) % e.exponent);
    if (e.shift_count < 0) e.shift_count = start;
    EXPECT_EQ(e.shift_count, start);
    EXPECT_EQ(masked_timestamp(json[i]), expected_json_line(e));
    EXPECT_TRUE(json_valid(json[i])) << json[i];
  }
}

TEST(JsonRecord, PrimeFromTheCommandLine) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(5000, 5000));  // has neither of the JSON keys
  const run_result r = run_qm(d, {"11213"}, quick_options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  expect_json_records(d, {{11213, 0, 1024, -1}});
}

TEST(JsonRecord, CompositesFromAWorkFileWithAndWithoutAnId) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(10000, 10000));
  d.write("worktodo.txt",
          "Test=0123456789ABCDEF0123456789ABCDEF,7507\nDoubleCheck=N/A,12007,70,1\n");
  const run_result r = run_qm(d, {}, quick_options());
  ASSERT_EQ(r.status, 2) << r.out << r.err;  // nothing is left in the work file
  expect_json_records(d, {{7507, ll_residue(7507), 1024, -1, 0, 0,
                           "\"0123456789ABCDEF0123456789ABCDEF\""},
                          {12007, ll_residue(12007), 1024, -1}});
}

TEST(JsonRecord, RecoveredRoundOffErrorIsCounted) {
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(2000, 100000));
  const run_result r = run_qm(d, {"20011"}, quick_options({"QM_FAULT=err=3000:0.45:1"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("Looks like the error went away, continuing."), std::string::npos)
      << r.out;
  expect_json_records(d, {{20011, ll_residue(20011), 1024, -1, 1, 0}});
  EXPECT_NE(d.read("results.json.txt").find(R"("error-code":"00000100")"), std::string::npos);
}

// A checkpoint at offset o after iteration k fixes the start offset: o * 2^-k mod q.
TEST(JsonRecord, ShiftCountIsTheOffsetBeforeTheFirstIteration) {
  constexpr int q = 20011, next = 15001;
  for (const int offset : {0, 12345}) {
    SCOPED_TRACE(offset);
    temp_dir d;
    d.write("Quillmont.ini", quick_ini(2000, 100000));
    write_oracle_checkpoint(d, q, 1024, next, offset);
    const run_result r = run_qm(d, {std::to_string(q)}, quick_options());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("Continuing M20011 @ iteration 15001 "), std::string::npos) << r.out;
    long long start = offset;
    for (int k = 0; k < next - 1; ++k) start = start % 2 == 0 ? start / 2 : (start + q) / 2;
    expect_json_records(d, {{q, ll_residue(q), 1024, static_cast<int>(start)}});
  }
}

// Assignment managers read only the JSON file: its record must be on the disk before the
// work file lets go of the test and its checkpoints go, as the text record is.
TEST(JsonRecord, RecordIsFlushedToTheDiskBeforeTheWorkFileLetsGo) {
  // The tracer by its path (the runner takes no search path); CI installs it.
  char tracer[4096] = "";
  if (std::FILE* p = popen("command -v strace", "r")) {
    if (!std::fgets(tracer, sizeof tracer, p)) tracer[0] = '\0';
    pclose(p);
  }
  tracer[std::strcspn(tracer, "\n")] = '\0';
  if (!tracer[0] || std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is missing or cannot trace here";
  temp_dir d;
  d.write("Quillmont.ini", quick_ini(10000, 10000));
  d.write("worktodo.txt", "Test=7507\n");
  const run_result r = run_program(
      tracer, {"-f", "-qq", "-o", "calls", "-e", "trace=write,fsync,close", QM_BINARY},
      d.path, quick_options());
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  const std::string calls = d.read("calls");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(calls, m, std::regex(R"(write\((\d+), "\{\\"status)")))
      << calls;
  const std::string rest = calls.substr(static_cast<size_t>(m.position(0)));
  // Before its file is closed, which comes before the work file's rename.
  const size_t synced = rest.find(" fsync(" + m[1].str() + ")");
  const size_t closed = rest.find(" close(" + m[1].str() + ")");
  ASSERT_NE(closed, std::string::npos) << rest;
  EXPECT_LT(synced, closed) << rest;
}

// A JSON "file" that is a pipe to an uploader keeps nothing to look a record up in: the
// next start after a kill between the record and the work file's rewrite finishes the test
// and removes its state instead of waiting for ever for a writer to the pipe.
TEST(JsonRecord, APipeAsTheJsonFileHoldsUpNoStart) {
  temp_dir d;
  std::string ini = quick_ini(2000, 2000);
  ini.replace(ini.find("ResultsFile=results.txt\n"), 0, "JsonResultsFile=records.pipe\n");
  d.write("Quillmont.ini", ini);
  ASSERT_EQ(mkfifo((d.path + "/records.pipe").c_str(), 0600), 0);
  d.write("worktodo.txt", "Test=20011\n");
  run_options o = quick_options({"QM_FAULT=die=record"});
  const run_result killed = run_qm(d, {}, o);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  o = quick_options();
  o.timeout_s = 30;
  const run_result r = run_qm(d, {}, o);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(d.read("worktodo.txt"), "");
  EXPECT_EQ(count_of(d.read("results.txt"), "M( 20011 )C"), 1) << d.read("results.txt");
  EXPECT_FALSE(d.exists("c20011"));
}

}  // namespace
