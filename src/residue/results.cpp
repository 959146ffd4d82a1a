#include "residue/results.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "core/fft_lengths.h"
#include "residue/checkpoint.h"
#include "residue/digits.h"
#include "residue/progress.h"
#include "work/crash_point.h"
#include "work/durable.h"
#include "work/lines.h"
#include "work/lock.h"

qm_error_counts g_test_errors = {0, 0};
int g_kept_checkpoints = 0;

namespace {

// The prime whose record write_result stored last, until release_checkpoints lets it go,
// and the primes it let go: for prime_let_go.
int g_kept_prime = 0;
std::vector<int> g_primes_let_go;

// Only an identifier from the server is worth recording; "N/A" stands for none.
bool has_real_aid() { return g_AID[0] != '\0' && strncasecmp(g_AID, "N/A", 3) != 0; }

bool json_records_on() { return !text_unset(g_JSONFILE) && g_JSONFILE[0] != '\0'; }

// Whether the JSON file is one whose records can be read back: a pipe (a reader that takes
// the records away) would hold an open for reading until someone writes to it, and neither
// it nor a device keeps what was written.
bool json_file_readable_back() {
  struct stat st {};
  return stat(g_JSONFILE, &st) != 0 || S_ISREG(st.st_mode);
}

void add_json_string(std::string& out, const char* s) {
  out += '"';
  for (const char* p = s; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += *p;
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += *p;
    }
  }
  out += '"';
}

// A comma before every member but the first of its object.
void separate(std::string& out) {
  if (out.back() != '{') out += ',';
}

void add_field(std::string& out, const char* name, const char* text) {
  separate(out);
  add_json_string(out, name);
  out += ':';
  add_json_string(out, text);
}

void add_number(std::string& out, const char* name, long long v) {
  separate(out);
  add_json_string(out, name);
  out += ':' + std::to_string(v);
}

// Opens an object value; the caller adds its fields and the closing brace.
void open_object(std::string& out, const char* name) {
  separate(out);
  add_json_string(out, name);
  out += ":{";
}

// The JSON record's first members, which tell its result: "{"status":...,"res64":"..."".
std::string json_result_head(int q, bool prime, uint64_t residue) {
  std::string out = "{";
  add_field(out, "status", prime ? "P" : "C");
  add_number(out, "exponent", q);
  add_field(out, "worktype", "LL");
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(residue));
  add_field(out, "res64", hex);
  return out;
}

// The JSON record's shift count, with its comma before it: the offset before iteration 1.
// `offset` is the one after iteration q - 2; the offset doubles mod q every iteration and
// 2^(q-1) = 1 mod q, so the offset before iteration 1 is 2 * offset mod q.
std::string json_shift(int q, int offset) {
  return ",\"shift-count\":" + std::to_string(2LL * offset % q);
}

// The JSON record of the result.
std::string json_record(int q, int n, int offset, bool prime, uint64_t residue,
                        const timeval& now) {
  std::string out = json_result_head(q, prime, residue);
  add_number(out, "fft-length", n);
  out += json_shift(q, offset);
  const int roundoff = g_test_errors.roundoff, jacobi = g_test_errors.jacobi;
  const unsigned code = static_cast<unsigned>(std::clamp(roundoff, 0, 0x3F)) << 8 |
                        static_cast<unsigned>(std::clamp(jacobi, 0, 0xF)) << 20;
  char code_text[12];
  std::snprintf(code_text, sizeof code_text, "%08X", code);
  add_field(out, "error-code", code_text);
  open_object(out, "errors");
  add_number(out, "roundoff", roundoff);
  add_number(out, "jacobi", jacobi);
  out += '}';

  // program reads "<name> v<version>", the form the text record shows.
  const std::string whole = program;
  const size_t v = whole.rfind(" v");
  open_object(out, "program");
  add_field(out, "name", whole.substr(0, v).c_str());
  add_field(out, "version", v == std::string::npos ? "" : whole.substr(v + 2).c_str());
  out += '}';

  utsname host{};
  if (uname(&host) == 0) {
    open_object(out, "os");
    add_field(out, "os", host.sysname);
    add_field(out, "architecture", host.machine);
    out += '}';
  }
  const time_t seconds = now.tv_sec;
  tm utc{};
  char stamp[32];
  if (gmtime_r(&seconds, &utc) && std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc))
    add_field(out, "timestamp", stamp);
  if (has_real_aid()) add_field(out, "aid", g_AID);
  out += "}\n";
  return out;
}

// Appends `line` to the file at `path` as append_whole does, durably: the JSON record is
// the one assignment managers read, and the work file lets go of the test right after.
int append_line(const char* path, const std::string& line) {
  auto failed = [] { return errno != 0 ? errno : EIO; };
  errno = 0;
  // Read as well where allowed, for the look at the file's last line end.
  std::FILE* f = std::fopen(path, "a+");
  if (!f) f = std::fopen(path, "a");
  if (!f) return failed();
  int err = append_whole(f, line, true);
  errno = 0;
  if (std::fclose(f) != 0 && err == 0) err = failed();
  return err;
}

// Seconds between two tries to store a record: 60, or QM_RESULTS_RETRY (for tests).
int retry_seconds() {
  const char* e = std::getenv("QM_RESULTS_RETRY");
  const int v = e ? std::atoi(e) : 60;
  return v >= 0 ? v : 60;
}

// Sleeps until the next try; false when a quit request came first.
bool wait_for_retry() {
  for (int ms = 0; ms < 1000 * retry_seconds(); ms += 100) {
    if (g_qu) return false;
    timespec t{0, 100 * 1000000};
    nanosleep(&t, nullptr);
  }
  return !g_qu;
}

// Whether the JSON file holds `json` as a record of the same result: the same line up to
// its error counts (which a run resumed at the last iteration counts anew) and time stamp.
bool json_file_holds(const std::string& json) {
  const size_t cut = json.find(",\"error-code\"");
  if (!json_file_readable_back()) return false;
  std::FILE* f = std::fopen(g_JSONFILE, "r");
  if (!f) return false;
  const size_t kept = cut == std::string::npos ? cut : cut + 1;
  const bool held = holds_line(f, std::string_view(json).substr(0, kept));
  return std::fclose(f) == 0 && held;
}

// Appends the text record, durably, and then the JSON record, under the results file's
// lock: 0 when the text record is stored, else the errno of what failed (EINTR with g_qu
// set: a quit ended the wait for the lock). A text record written in part is cut off
// again, so that a later try does not leave half a line before the whole one. A record
// the file already holds (a run that ended before the work file let go of the test, and
// was resumed at its last iteration) counts as stored and is not written twice; nor is
// its JSON record, unless that is missing (a run ended between the two). A JSON record
// that does not fit on the disk fails the store as well (*failed names the file that
// failed): assignment managers read only that file, so the finished test waits for room
// as for its text record. A JSON file that cannot be written at all (its folder missing,
// no permission) is reported and passed over, so that it does not hold up the work file.
int store_record(const std::string& record, int q, int n, int offset, bool prime,
                 uint64_t residue, const timeval& now, const char** failed) {
  *failed = g_RESULTSFILE;
  errno = 0;
  std::FILE* f = fopen_and_lock(g_RESULTSFILE, "a+");
  if (!f) return errno != 0 ? errno : EIO;
  const bool stored = holds_line(f, record);
  int err = stored ? 0 : append_whole(f, record, true);
  // The text record reaches its file first: a JSON record never stands without it.
  if (err == 0) crash_point("json");
  if (err == 0 && json_records_on()) {
    const std::string json = json_record(q, n, offset, prime, residue, now);
    const int json_err = stored && json_file_holds(json) ? 0 : append_line(g_JSONFILE, json);
    if (json_err != 0) {
      std::fprintf(stderr, "Cannot write the JSON result to %s: %s\n", g_JSONFILE,
                   std::strerror(json_err));
      if (json_err == ENOSPC || json_err == EFBIG || json_err == EDQUOT) {
        err = json_err;
        *failed = g_JSONFILE;
      }
    }
  }
  errno = 0;
  if (unlock_and_fclose(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  if (err == 0) sync_folder(g_RESULTSFILE);
  return err;
}

}  // namespace

void write_result(int q, int n, int offset, const int* host, uint64_t total_microseconds,
                  const timeval& mark) {
  timeval now{};
  gettimeofday(&now, nullptr);  // before waiting for the lock; the record's time stamp
  const timeval steady = steady_now();  // the end of the test's last stretch

  // Prime when the whole state is 0, whatever a residue's 64 bits show.
  const bool prime = is_zero_residue(host, q, n);
  const uint64_t residue = prime ? 0 : find_residue(host, q, n, offset);

  // The record as text, while the summary goes to standard output as it always did.
  char* text = nullptr;
  size_t text_len = 0;
  std::FILE* mem = open_memstream(&text, &text_len);
  if (!mem) {
    std::perror("Cannot hold the result record");
    std::exit(2);
  }
  if (!prime) {
    printbits(residue, q, n, offset, mem, 1);
  } else {
    std::printf("M( %d )P, n = %dK, %s", q, n / 1024, program);
    std::fprintf(mem, "M( %d )P, offset = %d, n = %dK, %s", q, offset, n / 1024, program);
  }
  if (has_real_aid()) std::fprintf(mem, ", AID: %s\n", g_AID);
  else std::fprintf(mem, "\n");
  if (std::fclose(mem) != 0) {
    std::perror("Cannot hold the result record");
    std::exit(2);
  }
  const std::string record(text, text_len);
  std::free(text);

  const int64_t since_mark = (int64_t{steady.tv_sec} - mark.tv_sec) * 1000000 +
                             (int64_t{steady.tv_usec} - mark.tv_usec);
  const uint64_t total = total_microseconds + static_cast<uint64_t>(since_mark < 0 ? 0 : since_mark);
  std::printf(", estimated total time = ");
  print_time_from_seconds(static_cast<unsigned>(total / 1000000), nullptr, 0);
  std::printf("\n\n");
  std::fflush(stdout);

  // A record that cannot be stored (a full disk, a folder gone read-only) is tried again
  // until it is: the result of weeks must not exist only on a terminal. Until then the
  // test's checkpoints and its assignment stay, so a quit or a crash loses nothing.
  for (bool told = false;;) {
    const char* failed = g_RESULTSFILE;
    const int err = store_record(record, q, n, offset, prime, residue, now, &failed);
    if (err == 0) break;
    if (err == EINTR && g_qu) {
      // A quit ended the wait for the lock or for the next try.
      std::printf("\n\n");
      std::fflush(stdout);
      return;
    }
    if (!told) {
      std::fprintf(stderr,
                   "Cannot write results to %s: %s\nThe record, kept until it can be written "
                   "(a try every %d s):\n%s",
                   failed, std::strerror(err), retry_seconds(), record.c_str());
      told = true;
    }
    if (!wait_for_retry()) {
      std::printf("\n\n");
      std::fflush(stdout);
      return;
    }
  }
  std::fflush(stdout);
  crash_point("record");

  // The checkpoints stay until the work file has let go of the assignment: a crash before
  // that resumes at the end and records again, instead of testing again from the start.
  g_kept_checkpoints = prime ? 0 : q;
  g_kept_prime = prime ? q : 0;
  g_fft_count = 0;
  std::printf("\n\n");
}

// "M( q )P, offset = O, n = ..." and "M( q )C, 0x..., offset = O, n = ...", each with
// ", AID: ..." at the end when the assignment had one: the start of M(q)'s records, and
// the end of this assignment's (without the line end), "" without a real ID.
namespace {
std::string record_head(int q) { return "M( " + std::to_string(q) + " )"; }
std::string own_tag() { return has_real_aid() ? std::string(", AID: ") + g_AID : ""; }
}  // namespace

bool recorded_only_for_others(int q, int offset) {
  std::FILE* f = std::fopen(g_RESULTSFILE, "r");
  if (!f) return false;
  const std::string head = record_head(q);
  const std::string at = " offset = " + std::to_string(offset) + ",";
  const std::string own = own_tag();
  bool others = false;
  const bool own_found = find_line(f, [&](std::string_view line) {
    const bool ended = line.ends_with('\n');
    if (ended) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(head) || line.find(at) == std::string_view::npos) return false;
    const size_t tag = line.find(", AID: ");
    const std::string_view theirs =
        tag == std::string_view::npos ? std::string_view() : line.substr(tag);
    const bool mine = theirs == own;
    // A line without its line end may have been cut short by a crash while it was written:
    // one that could be a cut record of this assignment (its ID cut, or all of it before
    // the ID) is no one's. One left whole (an editor or a script dropped the file's last
    // line end) is still the record it shows.
    if (!ended && !mine &&
        (tag == std::string_view::npos ? !line.ends_with(program) : own.starts_with(theirs)))
      return false;
    others = others || !mine;
    return mine;
  });
  return std::fclose(f) == 0 && others && !own_found;
}

bool recorded_for_this_assignment(int q) {
  if (!has_real_aid()) return false;
  std::FILE* f = std::fopen(g_RESULTSFILE, "r");
  if (!f) return false;
  const std::string head = record_head(q);
  const std::string own = own_tag();
  const bool found = find_line(f, [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line.starts_with(head) && line.ends_with(own);
  });
  return std::fclose(f) == 0 && found;
}

bool prime_let_go(int q) {
  return std::find(g_primes_let_go.begin(), g_primes_let_go.end(), q) != g_primes_let_go.end();
}

bool result_stored(int q, uint64_t residue, int offset) {
  std::FILE* f = std::fopen(g_RESULTSFILE, "r");
  if (!f) return false;
  char text[64];
  std::snprintf(text, sizeof text, "C, 0x%016llx, offset = %d,",
                static_cast<unsigned long long>(residue), offset);
  const bool text_held = holds_line(f, record_head(q) + text);
  if (std::fclose(f) != 0 || !text_held) return false;
  if (!json_records_on() || !json_file_readable_back()) return true;
  errno = 0;
  f = std::fopen(g_JSONFILE, "r");
  if (!f) {
    // A JSON file that cannot be written at all asks for nothing, as store_record passes it
    // over: one that cannot be read, or is missing from a folder that refuses it.
    if (errno != ENOENT) return true;
    return access(folder_of(g_JSONFILE).c_str(), W_OK) != 0;
  }
  const std::string head = json_result_head(q, false, residue), shift = json_shift(q, offset) + ",";
  const bool json_held = find_line(f, [&](std::string_view line) {
    return line.starts_with(head) && line.find(shift) != std::string_view::npos;
  });
  return std::fclose(f) == 0 && json_held;
}

void release_checkpoints() {
  crash_point("cleared");
  if (g_kept_checkpoints > 0) rm_checkpoint(g_kept_checkpoints);
  g_kept_checkpoints = 0;
  if (g_kept_prime > 0) g_primes_let_go.push_back(g_kept_prime);
  g_kept_prime = 0;
}
