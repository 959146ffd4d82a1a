#include "residue/checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "residue/jacobi.h"
#include "residue/results.h"
#include "work/crash_point.h"
#include "work/durable.h"
#include "work/lines.h"
#include "work/worktodo.h"

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Room for "<folder>/s<q>.<iteration>.<16 hex digits>" with the longest folder a setting
// holds and two signed 32-bit numbers.
constexpr size_t kPathBytes = (QM_TEXT - 1) + 2 + 11 + 1 + 11 + 1 + 16 + 1;

// The record as it lies on disk: each word little-endian.
std::vector<unsigned char> to_file_bytes(const unsigned* record, int words) {
  std::vector<unsigned char> bytes(static_cast<size_t>(words) * 4);
  for (int i = 0; i < words; ++i) {
    const uint32_t w = record[i];
    for (int b = 0; b < 4; ++b) bytes[4 * static_cast<size_t>(i) + b] = static_cast<unsigned char>(w >> (8 * b));
  }
  return bytes;
}

uint32_t word_at(const unsigned char* bytes, int i) {
  const unsigned char* p = bytes + 4 * static_cast<size_t>(i);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The CRC only shows that the bytes arrived as written, and anyone can compute it: the
// state words must also be a state of q that the squaring can go on from. An offset at or
// above q overflows the offset doubling, and any mark other than 0xFFFFFFFF would be
// taken for a chosen offset. Next iteration q - 1 is real: a quit during the last
// iteration saves it, and the resume goes straight to the result.
bool resumable_state(const unsigned char* bytes, int b, int q) {
  const uint32_t n = word_at(bytes, b + CP_N);
  const uint32_t next = word_at(bytes, b + CP_NEXT);
  const uint32_t offset = word_at(bytes, b + CP_OFFSET);
  const uint32_t uq = static_cast<uint32_t>(q);
  const bool n_ok = n == 0 || (n % 1024 == 0 && n <= INT_MAX);
  const bool next_ok = next >= 1 && next < uq;
  const bool offset_ok = offset == 0xFFFFFFFFu || offset < uq;
  // Past the start a state has the offset and the length it was computed with.
  const bool started_ok = next == 1 || (offset != 0xFFFFFFFFu && n != 0);
  return n_ok && next_ok && offset_ok && started_ok;
}

// Whether a file so described can be a record of q: a regular file (a named pipe would
// hold the start for ever) at least as long as one. Asked before room for a record is
// made: a stray empty file named for a huge exponent would cost a quarter of a gigabyte.
bool may_hold_record(const struct stat& st, int q) {
  return S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) >= uint64_t{4} * checkpoint_words(q);
}

// The residue a record's state stands for: 0 (all bits clear, or all set: 2^q - 1), 2
// (the one bit offset + 1, the shift undone) or another value.
enum class residue_kind { zero, two, other };
residue_kind state_kind(const unsigned* record, int q) {
  const int b = checkpoint_residue_words(q);
  const int64_t two = (int64_t{record[b + CP_OFFSET]} + 1) % q;
  bool zero = true, ones = true, only_two = true;
  for (int i = 0; i < b; ++i) {
    const unsigned mask = i + 1 < b || q % 32 == 0 ? ~0u : (1u << (q % 32)) - 1;
    const unsigned w = record[i] & mask;
    zero = zero && w == 0;
    ones = ones && w == mask;
    only_two = only_two && w == (two >> 5 == i ? 1u << (two & 31) : 0u);
  }
  return zero || ones ? residue_kind::zero : only_two ? residue_kind::two : residue_kind::other;
}

// Before the last iteration the residue is never 0 nor 2: from either the sequence stays
// at 2. A report saves its state before it stops on such an illegal residue, and a 0
// passes the Jacobi check: resumed, it would stop the test again and rotate the good
// backup away.
bool illegal_state(const unsigned* record, int q) {
  const uint32_t next = record[checkpoint_residue_words(q) + CP_NEXT];
  return next > 1 && next < static_cast<uint32_t>(q - 1) &&
         state_kind(record, q) != residue_kind::other;
}

// Reads one checkpoint file into record; true when it has the full length, its checksum
// holds, it is a record of q and its state can be resumed. The record is touched only
// when the file is valid. With `jacobi` the state must also pass the Jacobi check.
// `opened` tells whether the file exists at all.
bool load(const char* name, int q, unsigned* record, bool* opened, bool jacobi) {
  // Without waiting, for a named pipe in a checkpoint's place.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  *opened = fd >= 0;
  if (fd < 0) return false;
  const int words = checkpoint_words(q);
  const int b = checkpoint_residue_words(q);
  const size_t want = static_cast<size_t>(words) * 4;
  struct stat st {};
  const bool fits = fstat(fd, &st) == 0 && may_hold_record(st, q);
  file_ptr f(fits ? fdopen(fd, "rb") : nullptr);
  if (!f) {
    close(fd);
    return false;
  }
  std::vector<unsigned char> bytes(want);
  if (std::fread(bytes.data(), 1, want, f.get()) != want) return false;
  if (checkpoint_crc(bytes.data(), want - 4) != word_at(bytes.data(), b + CP_CRC)) return false;
  // A valid file of another exponent with the same length (a renamed file) would
  // otherwise be resumed as this one.
  if (word_at(bytes.data(), b + CP_Q) != static_cast<uint32_t>(q)) return false;
  if (!resumable_state(bytes.data(), b, q)) return false;
  std::vector<unsigned> read(static_cast<size_t>(words));
  for (int i = 0; i < words; ++i) read[static_cast<size_t>(i)] = word_at(bytes.data(), i);
  if (illegal_state(read.data(), q)) return false;
  // A state with the wrong Jacobi symbol came from a silent error: everything after it
  // is wrong, however good its CRC.
  // At start-up nothing is computed yet, so a quit during this check (minutes at the
  // longest lengths) loses nothing.
  const int passes = jacobi ? jacobi_passes_unless_quit(read.data(), q) : 1;
  if (passes < 0) return false;
  if (passes == 0) {
    std::fprintf(stderr, "\n%s of M%d at iteration %u fails the Jacobi check.\n", name, q,
                 read[static_cast<size_t>(b + CP_NEXT)] - 1);
    return false;
  }
  std::memcpy(record, read.data(), read.size() * sizeof(unsigned));
  return true;
}

// Writes the record completely to `fresh` and sets its words B + 8 and B + 9; the file
// bytes go to *bytes. False (and no file) when it could not be written.
bool write_record(const char* fresh, unsigned* record, int q, std::vector<unsigned char>* bytes) {
  const int words = checkpoint_words(q);
  const int b = checkpoint_residue_words(q);
  std::FILE* f = std::fopen(fresh, "wb");
  if (!f) return false;
  record[b + CP_MAGIC] = 0;
  *bytes = to_file_bytes(record, words);
  record[b + CP_CRC] = checkpoint_crc(bytes->data(), bytes->size() - 4);
  *bytes = to_file_bytes(record, words);
  const bool written = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  const bool closed = close_durably(f);
  if (written && closed) return true;
  const int err = errno;
  std::remove(fresh);
  errno = err;
  return false;
}

void make_save_folder(const char* folder, const char* marker) {
  if (file_ptr m{std::fopen(marker, "r")}) return;
  if (mkdir(folder, 0755) != 0) {
    const int err = errno;
    std::fprintf(stderr, "mkdir: cannot create directory `%s': %s\n", folder,
                 err == EEXIST ? "File exists" : std::strerror(err));
  }
  file_ptr created(std::fopen(marker, "w"));
}

void save_copy(const unsigned char* bytes, size_t count, int q, int iteration,
               uint64_t residue) {
  const int len = static_cast<int>(strnlen(g_folder, QM_TEXT - 1));
  char folder[QM_TEXT];
  std::snprintf(folder, sizeof folder, "%.*s", len, g_folder);
  char copy[kPathBytes];
  char marker[kPathBytes];
  std::snprintf(copy, sizeof copy, "%s/s%d.%d.%016llx", folder, q, iteration,
                static_cast<unsigned long long>(residue));
  std::snprintf(marker, sizeof marker, "%s/%s", folder, ".empty.txt");
  make_save_folder(folder, marker);
  // The user asked for every state: a copy that was not written whole is said, and its
  // short file, which a user restoring from the folder would take for a good copy, removed.
  std::FILE* f = std::fopen(copy, "wb");
  if (f) {
    const bool written = std::fwrite(bytes, 1, count, f) == count;
    if (std::fclose(f) == 0 && written) return;
  }
  std::fprintf(stderr, "%s: %s\nCouldn't write the saved copy of the checkpoint.\n", copy,
               std::strerror(errno));
  if (f) std::remove(copy);
}

// Whether the records of q's last state are stored (result_stored), its residue being the
// 64 bits from bit `offset` of the packed state upward, cyclically (the residue with the
// shift undone).
bool result_recorded(int q, const unsigned* record) {
  const int b = checkpoint_residue_words(q);
  const int64_t offset = record[b + CP_OFFSET];
  uint64_t residue = 0;
  for (int k = 0; k < 64; ++k) {
    const int64_t bit = (offset + k) % q;
    residue |= uint64_t{(record[bit >> 5] >> (bit & 31)) & 1u} << k;
  }
  return result_stored(q, residue, static_cast<int>(offset));
}

}  // namespace

int checkpoint_residue_words(int q) { return q > 0 ? static_cast<int>((int64_t{q} + 31) / 32) : 0; }

int checkpoint_words(int q) { return checkpoint_residue_words(q) + CP_STATE_WORDS; }

uint32_t checkpoint_crc(const unsigned char* bytes, size_t count) {
  uint32_t c = 0;
  for (size_t i = 0; i < count; ++i)
    for (int k = 7; k >= 0; --k) {
      const uint32_t in = (bytes[i] >> k) & 1u;
      c = ((c >> 31) != in) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
  return c;
}

void fresh_record(unsigned* record, int q) {
  const int b = checkpoint_residue_words(q);
  std::fill(record, record + checkpoint_words(q), 0u);
  record[b + CP_NEXT] = 1;
  record[b + CP_OFFSET] = 0xFFFFFFFFu;
}

unsigned* read_checkpoint(int q) {
  const int words = checkpoint_words(q);
  auto* record = static_cast<unsigned*>(std::calloc(static_cast<size_t>(words), sizeof(unsigned)));
  if (!record) {
    std::fprintf(stderr, "Out of memory for the checkpoint of M%d.\n", q);
    std::exit(2);
  }
  fresh_record(record, q);
  if (g_rt >= 0) return record;

  char name[16];
  bool opened = false;
  std::snprintf(name, sizeof name, "c%d", q);
  // A quit during a file's Jacobi check returns the fresh record: the test then ends
  // before its first squaring, and the files stay as they are.
  if (load(name, q, record, &opened, g_ji != 0) || g_qu) return record;
  if (opened) std::fprintf(stderr, "\nThe checkpoint appears to be corrupt. Trying the backup file.\n");

  std::snprintf(name, sizeof name, "t%d", q);
  if (load(name, q, record, &opened, g_ji != 0) || g_qu) return record;
  char verified[16];
  std::snprintf(verified, sizeof verified, "v%d", q);
  const bool have_verified = g_ji != 0 && access(verified, F_OK) == 0;
  if (opened && have_verified)
    std::fprintf(stderr, "\nThe backup appears to be corrupt. Trying the verified file.\n");
  else if (opened)
    std::fprintf(stderr, "\nThe backup appears to be corrupt. Restarting test.\n");
  if (!have_verified) return record;

  if (load(verified, q, record, &opened, g_ji != 0) || g_qu) return record;
  std::fprintf(stderr, "\nThe verified file appears to be corrupt. Restarting test.\n");
  return record;
}

void set_checkpoint_data(unsigned* record, int q, int next_iteration, int offset,
                         uint64_t total, uint64_t base_time, unsigned base_iteration) {
  const int b = checkpoint_residue_words(q);
  record[b + CP_NEXT] = static_cast<unsigned>(next_iteration);
  record[b + CP_OFFSET] = static_cast<unsigned>(offset);
  record[b + CP_TOTAL] = static_cast<unsigned>(total >> 15);
  record[b + CP_BASE_TIME] = static_cast<unsigned>(base_time >> 15);
  record[b + CP_BASE_ITER] = base_iteration;
}

void write_checkpoint(unsigned* record, int q, uint64_t residue) {
  const int b = checkpoint_residue_words(q);
  char primary[16];
  char backup[16];
  char fresh[24];
  std::snprintf(primary, sizeof primary, "c%d", q);
  std::snprintf(backup, sizeof backup, "t%d", q);
  // The new record is written completely beside the old files before they rotate: a full
  // disk or a crash then never costs the last good primary or backup.
  std::snprintf(fresh, sizeof fresh, "c%d.new", q);

  std::vector<unsigned char> bytes;
  if (!write_record(fresh, record, q, &bytes)) {
    std::fprintf(stderr, "%s: %s\nCouldn't write checkpoint.\n", fresh, std::strerror(errno));
    return;
  }
  // The primary becomes the backup only when it would load: a damaged one (the run may
  // have resumed from the backup) must not take the good backup's place. The rename
  // replaces the backup in one step, so that a crash here never leaves neither of them.
  std::vector<unsigned> current(static_cast<size_t>(checkpoint_words(q)));
  bool opened = false;
  if (load(primary, q, current.data(), &opened, false) && std::rename(primary, backup) != 0)
    std::fprintf(stderr, "%s: %s\n", backup, std::strerror(errno));
  crash_point("rotation");
  if (std::rename(fresh, primary) != 0) {
    std::fprintf(stderr, "%s: %s\nCouldn't write checkpoint.\n", primary, std::strerror(errno));
    std::remove(fresh);
    return;
  }
  sync_folder(primary);

  if (g_sf > 0)
    save_copy(bytes.data(), bytes.size(), q, static_cast<int>(record[b + CP_NEXT]) - 1, residue);
}

void remove_finished_checkpoints(const char* work_file) {
  DIR* dir = opendir(".");
  if (!dir) return;
  std::vector<int> finished;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    if (e->d_name[0] != 'c' || !std::isdigit(static_cast<unsigned char>(e->d_name[1]))) continue;
    const long q = std::strtol(e->d_name + 1, &end, 10);
    if (*end != '\0' || q < 7500 || q > INT_MAX) continue;
    const int b = checkpoint_residue_words(static_cast<int>(q));
    struct stat st {};
    if (stat(e->d_name, &st) != 0 || !may_hold_record(st, static_cast<int>(q))) continue;
    std::vector<unsigned> record(static_cast<size_t>(checkpoint_words(static_cast<int>(q))));
    bool opened = false;
    // The state is not resumed, only recognised: no Jacobi check.
    const bool valid = load(e->d_name, static_cast<int>(q), record.data(), &opened, false);
    if (!valid || record[b + CP_NEXT] != static_cast<unsigned>(q - 1)) continue;
    // A prime's last state is 0: its files stay. Nor go those of a result not recorded in
    // full (a quit while the results file could not be written, a kill between the text and
    // the JSON record): that state is where the result still exists. The record must be
    // this test's, with its offset: an earlier test's of the exponent shows the same residue.
    if (state_kind(record.data(), static_cast<int>(q)) != residue_kind::zero &&
        result_recorded(static_cast<int>(q), record.data()))
      finished.push_back(static_cast<int>(q));
  }
  closedir(dir);
  for (const int q : finished) {
    if (holds_assignment(work_file, q)) continue;
    std::fprintf(stderr, "Removing the checkpoints of M%d, whose test is recorded and no longer "
                         "in the work file.\n", q);
    rm_checkpoint(q);
  }
}

bool write_verified_checkpoint(unsigned* record, int q) {
  char name[16];
  char fresh[24];
  std::snprintf(name, sizeof name, "v%d", q);
  std::snprintf(fresh, sizeof fresh, "v%d.new", q);
  std::vector<unsigned char> bytes;
  if (write_record(fresh, record, q, &bytes) && std::rename(fresh, name) == 0) {
    sync_folder(name);
    return true;
  }
  // The reason is the failed write's or rename's, not that of removing a file that a
  // failed write has already removed.
  const int err = errno;
  std::remove(fresh);
  std::fprintf(stderr, "Couldn't write the verified checkpoint %s: %s\n", name, std::strerror(err));
  return false;
}

bool has_checkpoint_files(int q) {
  char name[24];
  for (const char* form : {"c%d", "t%d", "v%d"}) {
    std::snprintf(name, sizeof name, form, q);
    if (access(name, F_OK) == 0) return true;
  }
  return false;
}

void rm_checkpoint(int q) {
  char name[24];
  // With the half-written files a kill can leave: a resumed test that writes no further
  // checkpoint or verified state never renames them away. The primary goes last, so that
  // a kill on the way leaves it, which remove_finished_checkpoints knows by its state.
  for (const char* form : {"t%d", "v%d", "c%d.new", "v%d.new", "c%d"}) {
    std::snprintf(name, sizeof name, form, q);
    std::remove(name);
  }
}
