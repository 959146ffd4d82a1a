// Checkpoint records on disk: format, checksum, rotation, fallback and saved copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.h"
#include "residue/checkpoint.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPrimaryBad[] = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
constexpr char kBackupBad[] = "\nThe backup appears to be corrupt. Restarting test.\n";

struct record_ptr {
  unsigned* p;
  explicit record_ptr(unsigned* r) : p(r) {}
  ~record_ptr() { std::free(p); }
  unsigned& operator[](int i) { return p[i]; }
};

// Works inside a fresh directory with the settings this code reads.
class Checkpoint : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd = fs::current_path();
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    g_rt = -1;
    g_sf = 0;
    std::strcpy(g_folder, "savefiles");
  }
  void TearDown() override { fs::current_path(old_cwd); }

  // A record of q as the driver would save it: residue words, then state.
  static record_ptr make(int q, int next, unsigned fill) {
    record_ptr r(static_cast<unsigned*>(std::calloc(checkpoint_words(q), sizeof(unsigned))));
    const int b = checkpoint_residue_words(q);
    for (int i = 0; i < b; ++i) r[i] = fill * 2654435761u + static_cast<unsigned>(i);
    r[b + CP_Q] = static_cast<unsigned>(q);
    r[b + CP_N] = 1024;
    set_checkpoint_data(r.p, q, next, 77, 5'000'000, 1'000'000, 3);
    return r;
  }

  temp_dir dir;
  fs::path old_cwd;
};

TEST(CheckpointCrc, KnownVectors) {
  const std::vector<unsigned char> zeros(1000, 0);
  struct {
    const char* text;
    size_t len;
    uint32_t crc;
  } cases[] = {{"abc", 3, 0x2C17398Cu}, {"123456789", 9, 0x89A1897Fu}, {"", 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(checkpoint_crc(reinterpret_cast<const unsigned char*>(c.text), c.len), c.crc) << c.text;
  for (size_t len : {1u, 4u, 1000u}) EXPECT_EQ(checkpoint_crc(zeros.data(), len), 0u) << len;
}

TEST_F(Checkpoint, NoFilesGiveAFreshRecordSilently) {
  const int q = 9941, b = checkpoint_residue_words(q);
  testing::internal::CaptureStderr();
  record_ptr r(read_checkpoint(q));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r[b + CP_NEXT], 1u);
  EXPECT_EQ(r[b + CP_OFFSET], 0xFFFFFFFFu);
  EXPECT_EQ(r[b + CP_N], 0u);
  for (int w : {CP_Q, CP_TOTAL, CP_BASE_TIME, CP_BASE_ITER, CP_RESERVED, CP_MAGIC, CP_CRC})
    EXPECT_EQ(r[b + w], 0u) << w;
}

TEST_F(Checkpoint, SavedRecordReadsBackWordForWordFromLittleEndianFile) {
  const int q = 9941, b = checkpoint_residue_words(q);
  record_ptr saved = make(q, 4000, 1);
  write_checkpoint(saved.p, q, 0);
  const std::string bytes = dir.read("c9941");
  ASSERT_EQ(bytes.size(), static_cast<size_t>(b + 10) * 4);
  // Word B is the exponent, least significant byte first: 9941 = 0x26D5.
  EXPECT_EQ(bytes.substr(4 * static_cast<size_t>(b), 4), std::string("\xD5\x26\x00\x00", 4));

  record_ptr back(read_checkpoint(q));
  for (int i = 0; i < b + 10; ++i) ASSERT_EQ(back[i], saved[i]) << i;
  EXPECT_EQ(back[b + CP_MAGIC], 0u);

  g_rt = 0;  // the self-test never resumes
  record_ptr fresh(read_checkpoint(q));
  EXPECT_EQ(fresh[b + CP_NEXT], 1u);
}

TEST_F(Checkpoint, TimeFieldsKeepUnitsOfTwoToTheFifteenMicroseconds) {
  const int q = 9941, b = checkpoint_residue_words(q);
  record_ptr r(read_checkpoint(q));
  set_checkpoint_data(r.p, q, 12, 5, 100'000, (uint64_t{1} << 47) + 40'000, 9);
  EXPECT_EQ(r[b + CP_TOTAL], 3u);
  EXPECT_EQ(uint64_t{r[b + CP_TOTAL]} << 15, 98'304u);
  EXPECT_EQ(r[b + CP_BASE_TIME], 1u);  // 2^47 >> 15 is 2^32, cut to 32 bits; 40000 >> 15 is 1
  EXPECT_EQ(r[b + CP_NEXT], 12u);
  EXPECT_EQ(r[b + CP_OFFSET], 5u);
  EXPECT_EQ(r[b + CP_BASE_ITER], 9u);
}

TEST_F(Checkpoint, TwoSavesInARowKeepTheFirstPrimaryAsBackup) {
  const int q = 9941;
  record_ptr first = make(q, 1000, 1);
  write_checkpoint(first.p, q, 0);
  const std::string first_bytes = dir.read("c9941");
  record_ptr second = make(q, 2000, 2);
  write_checkpoint(second.p, q, 0);
  EXPECT_EQ(dir.read("t9941"), first_bytes);
  EXPECT_NE(dir.read("c9941"), first_bytes);
}

// The backup only ever takes a primary that loads. A damaged primary (a run resumed from
// the backup) is replaced and the good backup kept; with no primary at all (a crash
// after the last rotation), the backup stays through the next save.
TEST_F(Checkpoint, ASaveNeverPutsADamagedOrMissingPrimaryInTheBackupsPlace) {
  const int q = 9941, b = checkpoint_residue_words(q);
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged primary" : "no primary");
    record_ptr first = make(q, 1000, 1);
    write_checkpoint(first.p, q, 0);
    record_ptr second = make(q, 2000, 2);
    write_checkpoint(second.p, q, 0);
    const std::string backup = dir.read("t9941");
    if (damaged) {
      std::string bytes = dir.read("c9941");
      bytes[100] ^= 0x08;
      dir.write("c9941", bytes);
    } else {
      fs::remove(dir.file("c9941"));
    }
    record_ptr third = make(q, 3000, 3);
    write_checkpoint(third.p, q, 0);
    EXPECT_TRUE(dir.read("t9941") == backup) << "the backup was replaced";
    record_ptr got(read_checkpoint(q));
    EXPECT_EQ(got[b + CP_NEXT], 3000u);
    rm_checkpoint(q);
  }
}

// A save that cannot be written completely (here: its file cannot be created) leaves the
// last good primary and backup as they were, so a full disk never costs them.
TEST_F(Checkpoint, FailedSaveKeepsPrimaryAndBackup) {
  const int q = 9941;
  record_ptr first = make(q, 1000, 1);
  write_checkpoint(first.p, q, 0);
  record_ptr second = make(q, 2000, 2);
  write_checkpoint(second.p, q, 0);
  const std::string primary = dir.read("c9941"), backup = dir.read("t9941");
  fs::create_directory(dir.file("c9941.new"));
  record_ptr third = make(q, 3000, 3);
  testing::internal::CaptureStderr();
  write_checkpoint(third.p, q, 0);
  // The reason comes first, so that a user can act on it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "c9941.new: Is a directory\nCouldn't write checkpoint.\n");
  EXPECT_EQ(dir.read("c9941"), primary);
  EXPECT_EQ(dir.read("t9941"), backup);
}

// Primary and backup in the states below; which record comes back and what is said.
TEST_F(Checkpoint, FallsBackFromADamagedPrimaryToTheBackupThenToAFreshStart) {
  enum damage { none, flip_bit, truncate, other_q, remove_file, named_pipe };
  struct {
    const char* what;
    damage primary, backup;
    unsigned next;  // 2000: primary, 1000: backup, 1: fresh
    std::string err;
  } cases[] = {
      {"both valid", none, none, 2000, ""},
      {"primary valid, backup corrupt", none, flip_bit, 2000, ""},
      {"primary bit flipped", flip_bit, none, 1000, kPrimaryBad},
      {"primary one byte short", truncate, none, 1000, kPrimaryBad},
      {"primary of another exponent", other_q, none, 1000, kPrimaryBad},
      // Read without waiting for a writer that never comes.
      {"primary a named pipe", named_pipe, none, 1000, kPrimaryBad},
      {"primary corrupt, no backup", flip_bit, remove_file, 1, kPrimaryBad},
      {"both corrupt", flip_bit, truncate, 1, std::string(kPrimaryBad) + kBackupBad},
      {"no primary", remove_file, none, 1000, ""},
      {"neither", remove_file, remove_file, 1, ""},
  };
  const int q = 9941, b = checkpoint_residue_words(q);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_ptr first = make(q, 1000, 1);
    write_checkpoint(first.p, q, 0);
    record_ptr second = make(q, 2000, 2);
    write_checkpoint(second.p, q, 0);
    for (auto [name, how] : {std::pair{"c9941", c.primary}, std::pair{"t9941", c.backup}}) {
      std::string bytes = dir.read(name);
      if (how == flip_bit) bytes[100] ^= 0x08;
      if (how == truncate) bytes.pop_back();
      if (how == other_q) {
        // A valid file of 9949 (same length) renamed to this exponent's name.
        record_ptr foreign = make(9949, 2000, 2);
        write_checkpoint(foreign.p, 9949, 0);
        bytes = dir.read("c9949");
      }
      if (how == remove_file || how == named_pipe) {
        fs::remove(dir.file(name));
        if (how == named_pipe) {
          ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0644), 0);
        }
      } else {
        dir.write(name, bytes);
      }
    }
    testing::internal::CaptureStderr();
    record_ptr got(read_checkpoint(q));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(got[b + CP_NEXT], c.next);
    if (c.next == 1000) {
      EXPECT_EQ(got[0], first[0]);
    }
    rm_checkpoint(q);
  }
}

// A primary with a valid CRC over state words that no save can produce (a forged or
// miscomputed file) is corrupt like a damaged one; the limits themselves are states.
TEST_F(Checkpoint, PrimaryWithImpossibleStateFallsBackToTheBackup) {
  const int q = 9941, b = checkpoint_residue_words(q);
  const unsigned uq = static_cast<unsigned>(q);
  struct {
    const char* what;
    unsigned n, next, offset;
    bool resumed;  // the primary is used; otherwise the backup (next iteration 1000)
  } cases[] = {
      {"offset q", 1024, 2000, uq, false},
      {"offset 0x7fffffff", 1024, 2000, 0x7fffffffu, false},
      {"offset 0xfffffffe", 1024, 2000, 0xfffffffeu, false},
      {"offset 0x80000000", 1024, 2000, 0x80000000u, false},
      {"next iteration 0", 1024, 0, 77, false},
      {"next iteration q", 1024, uq, 77, false},
      {"next iteration 0x80000000", 1024, 0x80000000u, 77, false},
      {"next iteration 1 with offset q", 1024, 1, uq, false},
      {"FFT length not a multiple of 1024", 1000, 2000, 77, false},
      {"FFT length 2^31", 0x80000000u, 2000, 77, false},
      {"FFT length 0xfffffc00", 0xfffffc00u, 2000, 77, false},
      {"no offset past the start", 1024, 2000, 0xFFFFFFFFu, false},
      {"no FFT length past the start", 0, 2000, 77, false},
      {"next iteration q - 1: the last iteration was done", 1024, uq - 1, 77, true},
      {"offset q - 1", 1024, 2000, uq - 1, true},
      {"offset 0", 1024, 2000, 0, true},
      {"fresh: next iteration 1, no offset, no length", 0, 1, 0xFFFFFFFFu, true},
      {"next iteration 1 with an offset", 1024, 1, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_ptr first = make(q, 1000, 1);
    write_checkpoint(first.p, q, 0);
    record_ptr second = make(q, 2000, 2);
    second[b + CP_N] = c.n;
    second[b + CP_NEXT] = c.next;
    second[b + CP_OFFSET] = c.offset;
    write_checkpoint(second.p, q, 0);  // with its CRC
    testing::internal::CaptureStderr();
    record_ptr got(read_checkpoint(q));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.resumed ? "" : kPrimaryBad);
    if (c.resumed) {
      for (int i = 0; i < b + 10; ++i) ASSERT_EQ(got[i], second[i]) << i;
    } else {
      EXPECT_EQ(got[b + CP_NEXT], 1000u);
      EXPECT_EQ(got[0], first[0]);
    }
    rm_checkpoint(q);
  }

  // A forged backup behind a damaged primary: a fresh start.
  record_ptr backup = make(q, 1000, 1);
  backup[b + CP_OFFSET] = uq;
  write_checkpoint(backup.p, q, 0);
  fs::rename(dir.file("c9941"), dir.file("t9941"));  // a save rotates only valid primaries
  record_ptr primary = make(q, 2000, 2);
  write_checkpoint(primary.p, q, 0);
  std::string bytes = dir.read("c9941");
  bytes.pop_back();
  dir.write("c9941", bytes);
  testing::internal::CaptureStderr();
  record_ptr got(read_checkpoint(q));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kPrimaryBad) + kBackupBad);
  EXPECT_EQ(got[b + CP_NEXT], 1u);
  EXPECT_EQ(got[b + CP_OFFSET], 0xFFFFFFFFu);
}

// A state stopped on as an illegal residue (saved by its report before the check) is not
// resumed before the last iteration: 0 passes the Jacobi check, and the resumed test would
// stop again after rotating the good backup away. At the last iteration 0 is a prime's.
TEST_F(Checkpoint, PrimaryWithAnIllegalResidueBeforeTheEndFallsBackToTheBackup) {
  const int q = 9941, b = checkpoint_residue_words(q);
  const unsigned two_at = (77 + 1) % q;  // the bit of 2 with offset 77 (see make)
  struct {
    const char* what;
    unsigned next;
    int fill;  // 0: all bits clear, 1: all set, 2: the value 2
    bool resumed;
  } cases[] = {
      {"zero", 2000, 0, false},
      {"2^q - 1", 2000, 1, false},
      {"two", 2000, 2, false},
      {"zero at the last iteration: a prime", static_cast<unsigned>(q - 1), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_ptr first = make(q, 1000, 1);
    write_checkpoint(first.p, q, 0);
    record_ptr second = make(q, static_cast<int>(c.next), 2);
    for (int i = 0; i < b; ++i) second[i] = c.fill == 1 ? ~0u : 0u;
    if (c.fill == 1) second[b - 1] = (1u << (q % 32)) - 1;
    if (c.fill == 2) second[two_at / 32] = 1u << (two_at % 32);
    write_checkpoint(second.p, q, 0);
    testing::internal::CaptureStderr();
    record_ptr got(read_checkpoint(q));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.resumed ? "" : kPrimaryBad);
    EXPECT_EQ(got[b + CP_NEXT], c.resumed ? c.next : 1000u);
    rm_checkpoint(q);
  }
}

TEST_F(Checkpoint, RemovingDeletesEveryFileAndIgnoresMissingOnes) {
  const int q = 9941;
  record_ptr r = make(q, 10, 1);
  write_checkpoint(r.p, q, 0);
  write_checkpoint(r.p, q, 0);
  ASSERT_TRUE(write_verified_checkpoint(r.p, q));
  // What a kill before a rename leaves.
  dir.write("c9941.new", "partial");
  dir.write("v9941.new", "partial");
  rm_checkpoint(q);
  for (const char* name : {"c9941", "t9941", "v9941", "c9941.new", "v9941.new"})
    EXPECT_FALSE(dir.exists(name)) << name;
  rm_checkpoint(q);
}

TEST_F(Checkpoint, SavedCopiesGoIntoTheFolderCreatedOnFirstUse) {
  const int q = 100003;
  g_sf = 1;
  record_ptr r = make(q, 50001, 3);
  testing::internal::CaptureStderr();
  write_checkpoint(r.p, q, 0x0123456789abcdefULL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(dir.exists("savefiles/.empty.txt"));
  EXPECT_EQ(dir.read("savefiles/s100003.50000.0123456789abcdef"), dir.read("c100003"));

  // The marker is there now: no second attempt at the folder.
  set_checkpoint_data(r.p, q, 60001, 1, 0, 0, 0);
  testing::internal::CaptureStderr();
  write_checkpoint(r.p, q, 0xfULL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dir.read("savefiles/s100003.60000.000000000000000f"), dir.read("c100003"));
}

TEST_F(Checkpoint, FolderMessagesGiveTheRealReason) {
  const int q = 9941;
  g_sf = 1;
  record_ptr r = make(q, 2, 1);

  fs::create_directory(dir.file("savefiles"));  // there, but without its marker
  testing::internal::CaptureStderr();
  write_checkpoint(r.p, q, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mkdir: cannot create directory `savefiles': File exists\n");
  EXPECT_TRUE(dir.exists("savefiles/s9941.1.0000000000000001"));

  std::strcpy(g_folder, "missing/inner");
  testing::internal::CaptureStderr();
  write_checkpoint(r.p, q, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mkdir: cannot create directory `missing/inner': No such file or directory\n"
            "missing/inner/s9941.1.0000000000000001: No such file or directory\n"
            "Couldn't write the saved copy of the checkpoint.\n");
  EXPECT_TRUE(dir.exists("c9941"));
}

// A copy the disk refuses (a full device behind its name) is reported and leaves no short
// file; the checkpoint itself stands.
TEST_F(Checkpoint, ASavedCopyThatCannotBeWrittenIsReportedAndRemoved) {
  const int q = 9941;
  g_sf = 1;
  record_ptr r = make(q, 2, 1);
  fs::create_directory(dir.file("savefiles"));
  dir.write("savefiles/.empty.txt", "");
  const std::string copy = "savefiles/s9941.1.0000000000000001";
  fs::create_symlink("/dev/full", dir.file(copy));
  testing::internal::CaptureStderr();
  write_checkpoint(r.p, q, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            copy + ": No space left on device\nCouldn't write the saved copy of the checkpoint.\n");
  EXPECT_FALSE(fs::is_symlink(dir.file(copy)));
  EXPECT_TRUE(dir.exists("c9941"));
}

// The longest folder name a setting holds still gives the full, unaltered path.
TEST_F(Checkpoint, LongestFolderNameIsNeitherCutNorOverrun) {
  const int q = 9941;
  g_sf = 1;
  const std::string folder(QM_TEXT - 1, 'f');
  std::strcpy(g_folder, folder.c_str());
  record_ptr r = make(q, 2147483647, 1);
  testing::internal::CaptureStderr();
  write_checkpoint(r.p, q, ~uint64_t{0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(dir.exists(folder + "/.empty.txt"));
  EXPECT_EQ(dir.read(folder + "/s9941.2147483646.ffffffffffffffff"), dir.read("c9941"));
}

}  // namespace
