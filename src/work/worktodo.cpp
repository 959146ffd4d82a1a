#include "work/worktodo.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/settings.h"
#include "work/crash_point.h"
#include "work/durable.h"
#include "work/lock.h"

namespace {

constexpr const char* tmp_base = "__worktodo__.tmp";

struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "#", "//" or "\\" starts a comment.
bool comment_at(const char* s) {
  return s[0] == '#' || (s[0] == '/' && s[1] == '/') || (s[0] == '\\' && s[1] == '\\');
}

const char* reason_text(int status) {
  switch (status) {
    case QM_LINE_TOO_LONG: return "line is too long.";
    case QM_LINE_NOT_TEST: return "doesn't begin with Test= or DoubleCheck=.";
    case QM_LINE_FORMAT: return "invalid format.";
    default: return "invalid data.";
  }
}

void warn_ignored(unsigned line_no, const char* line, const char* path, int status) {
  std::fprintf(stderr, "Warning: ignoring line %u: \"%s\" in \"%s\". Reason: ", line_no, line,
               path);
  std::printf("%s\n", reason_text(status));
}

// The temporary file of the work file at `path`, in the work file's folder: a rename
// moves no file from one file system to another, so a work file elsewhere than the
// working directory (another disk, a share) could otherwise never be rewritten.
std::string tmp_beside(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, slash + 1) + tmp_base : std::string(tmp_base);
}

// The file a work file reached through a symbolic link stands in (a queue kept in
// another folder): the rewrite goes there, since a rename over the link would put a
// regular file in its place and leave the finished line in the file it led to. The
// links are followed as written, relative to their folder, so that the name stays as
// short as the user's; one that cannot be followed, or leads to a name too long for the
// temporary file's lock, leaves the name as given.
std::string linked_file(const char* path) {
  std::string at = path;
  // As many links as the system follows (40 on Linux); past them the name is a loop, which
  // no open gets through: the rewrite then fails instead of putting a file in its place.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    char target[QM_TEXT];
    const ssize_t len = readlink(at.c_str(), target, sizeof target);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof target) return path;
    target[len] = '\0';
    const size_t slash = at.rfind('/');
    at = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                         : at.substr(0, slash + 1) + target;
    if (at.size() >= QM_TEXT) return path;
  }
  return at;
}

// The temporary file must never be the work file itself: opening it for writing would
// empty the queue before it is read.
bool is_tmp_file(const char* path, const std::string& tmp) {
  struct stat a, b;
  return stat(path, &a) == 0 && stat(tmp.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

int isprime(unsigned n) {
  if (n <= 1) return 0;
  if (n == 2) return 1;
  if (n % 2 == 0) return 0;
  if (n == 3 || n == 5 || n == 7) return 1;
  if (n % 3 == 0) return 0;
  for (std::uint64_t d = 5;; d += 2) {
    if (d * d > n) return 1;
    if (d > 65535) return 1;
    if (n % d == 0) return 0;
  }
}

int valid_assignment(int exponent, int fft_length) {
  if (exponent < 7500) {
    std::fprintf(stderr, "Warning: exponents < 7500 are not supported!\n");
    return 0;
  }
  if (fft_length % 1024 != 0) {
    std::fprintf(stderr,
                 "Warning: FFT length %d is invalid, it must be a multiple of 1024. See "
                 "Quillmont.ini for more details about good lengths.\n",
                 fft_length);
    return 0;
  }
  if (isprime(static_cast<unsigned>(exponent))) return 1;
  std::fprintf(stderr, "Warning: exponent is not prime!\n");
  return -1;
}

// Examples:
//   "Test=86243"                                   exponent 86243
//   "doublecheck=N/A,86243,70,1 # from the server" exponent 86243, ID "N/A"
//   "Test=0123456789ABCDEF0123456789ABCDEF,86243,4608K"   with the ID and 4718592
//   "Test=86243,K4608"                             invalid format
//   "Test=86243,2K"                                invalid data
//   "Test=86243 86269", "Test=86243x"              invalid format
//   "Test=01234567890123456789012345678901,86243"  the all-digit ID and 86243
int parse_worktodo_line(FILE* f, work_assignment* assignment, char* line, char** rest) {
  assignment->exponent = 0;
  assignment->fft_length = 0;
  assignment->assignment_id[0] = '\0';
  line[0] = '\0';
  if (rest) *rest = line;

  // A UTF-8 byte order mark, as some editors put before the first line, is not part of it.
  const bool first_line = std::ftell(f) == 0;
  if (!std::fgets(line, QM_TEXT, f)) return QM_LINE_EOF;
  size_t len = std::strlen(line);
  const bool complete = len > 0 && line[len - 1] == '\n';
  if (complete) line[--len] = '\0';
  if (!complete && len == QM_TEXT - 1) return QM_LINE_TOO_LONG;

  // Fields are cut in a copy; the carriage return of a CRLF line is part of the line end,
  // not of the last field (it would otherwise end up inside the assignment ID).
  char text[QM_TEXT];
  std::memcpy(text, line, len + 1);
  if (len > 0 && text[len - 1] == '\r') text[len - 1] = '\0';
  const auto back_in_line = [&](const char* at) {
    if (rest) *rest = line + (at - text);
  };

  char* p = text;
  if (first_line && std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  while (blank(*p)) ++p;
  if (*p == '\0') return QM_LINE_BLANK;
  if (comment_at(p)) return QM_LINE_COMMENT;
  if (strncasecmp(p, "Test=", 5) == 0) {
    p += 5;
  } else if (strncasecmp(p, "DoubleCheck=", 12) == 0) {
    p += 12;
  } else {
    return QM_LINE_NOT_TEST;
  }
  while (blank(*p)) ++p;
  back_in_line(p);

  int commas = 0;
  char* stop = p;
  for (; *stop && !comment_at(stop); ++stop)
    if (*stop == ',') ++commas;
  if (commas > 4) return QM_LINE_FORMAT;
  // The last field ends where the comment begins.
  *stop = '\0';

  unsigned long exponent = 0;
  for (int i = 0; i <= commas; ++i) {
    while (blank(*p)) ++p;
    back_in_line(p);
    char* end = i < commas ? std::strchr(p, ',') : stop;
    if (end == p) return QM_LINE_FORMAT;

    // Without its trailing blanks: a number must fill the field up to them.
    char* last = end;
    while (last > p && blank(last[-1])) --last;

    char kind = 'N';
    char* suffix = nullptr;
    // The server also hands out IDs of 32 hexadecimal digits that happen to hold no
    // letter; no number has that many digits.
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (last - p == 32 && std::all_of(p, last, hex)) kind = 'A';
    for (char* s = p; kind == 'N' && s < end; ++s) {
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
      if (c >= 'A' && c <= 'F') {
        kind = 'A';
        break;
      }
      if (c == 'K' || c == 'M') {
        kind = c;
        suffix = s;
        break;
      }
    }

    if (kind == 'A') {
      // The ID goes into both result records as it stands: a control character (a
      // carriage return starts a new line for many readers) or a byte beyond ASCII (not
      // UTF-8 as a JSON record must be) would make them something else than one record.
      const auto printable = [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
      };
      if (!std::all_of(p, end, printable)) return QM_LINE_FORMAT;
      const size_t n = static_cast<size_t>(end - p);
      std::memcpy(assignment->assignment_id, p, n);
      assignment->assignment_id[n] = '\0';
    } else {
      errno = 0;
      char* digits_end = nullptr;
      unsigned long value = std::strtoul(p, &digits_end, 10);
      if (digits_end == p) return QM_LINE_FORMAT;
      if (kind != 'N' && digits_end != suffix) return QM_LINE_FORMAT;
      // "86243 86269" or "86243x": the field holds more than the number, and what the
      // rest was meant to be cannot be told.
      if (kind == 'N' && digits_end != last) return QM_LINE_FORMAT;
      if (errno == ERANGE) return QM_LINE_DATA;
      const unsigned long unit = kind == 'K' ? 1024ul : kind == 'M' ? 1048576ul : 1ul;
      if (value > INT_MAX / unit) return QM_LINE_DATA;
      value *= unit;
      if (kind == 'N')
        exponent = std::max(exponent, value);
      else
        assignment->fft_length = static_cast<int>(value);
    }
    p = i < commas ? end + 1 : end;
  }
  back_in_line(p);

  assignment->exponent = static_cast<int>(exponent);
  if (assignment->exponent < 100) return QM_LINE_DATA;
  if (assignment->fft_length >= 1 && assignment->fft_length <= 4095) return QM_LINE_DATA;
  return QM_LINE_OK;
}

int get_next_assignment(const char* path, int* exponent, int* fft_length, char* assignment_id) {
  file_ptr f(std::fopen(path, "r"));
  if (!f) {
    std::fprintf(stderr, "Can't open workfile %s\n\n", path);
    return 1;
  }
  work_assignment a;
  char line[QM_TEXT];
  for (unsigned line_no = 1;; ++line_no) {
    const int status = parse_worktodo_line(f.get(), &a, line, nullptr);
    if (status == QM_LINE_EOF) {
      std::fprintf(stderr, "No valid assignment found.\n\n");
      return 2;
    }
    if (status == QM_LINE_BLANK || status == QM_LINE_COMMENT) continue;
    if (status != QM_LINE_OK) {
      warn_ignored(line_no, line, path, status);
      continue;
    }
    if (valid_assignment(a.exponent, a.fft_length) == 1) break;
    warn_ignored(line_no, line, path, QM_LINE_DATA);
  }
  f.reset();
  *exponent = a.exponent;
  if (a.fft_length > 0) *fft_length = a.fft_length;
  if (assignment_id) std::memcpy(assignment_id, a.assignment_id, QM_TEXT);
  return 0;
}

namespace {

// The work file at path into tmp, without the line of the finished exponent and the lines
// that go with it, flushed to the disk; false when the work file cannot be opened. met:
// the line was there; read_ok, written: the work file was read and tmp written whole;
// copied: the work file as it was opened, its size that of what was read.
bool copy_without(const char* path, std::FILE* tmp, int exponent, bool* met, bool* read_ok,
                  bool* written, struct stat* copied) {
  // The work file as the last instance to hold the lock left it.
  file_ptr in(std::fopen(path, "r"));
  if (!in) return false;
  // Its time of change before a byte is read: a rewrite in place to the same size (an
  // editor's save, "cat > worktodo.txt") changes it, not the file or its size.
  const bool opened_ok = fstat(fileno(in.get()), copied) == 0;

  // First pass: find the finished line and how far up the lines that belong to it reach.
  constexpr int no_limit = INT_MAX;
  int limit = no_limit;
  work_assignment a;
  char line[QM_TEXT];
  int status;
  for (int line_no = 1; (status = parse_worktodo_line(in.get(), &a, line, nullptr)) != QM_LINE_EOF;
       ++line_no) {
    if (status == QM_LINE_OK && a.exponent == exponent) {
      limit = std::min(limit, line_no);
      break;
    }
    if (status == QM_LINE_OK)
      limit = line_no + 1;
    else if (status == QM_LINE_BLANK && limit == no_limit)
      limit = line_no + 1;
  }

  if (std::fseek(in.get(), 0, SEEK_SET) != 0) {
    in.reset(std::fopen(path, "r"));
    if (!in) return false;
  }

  // Second pass: copy everything except the finished line and the lines that go with it:
  // its comments and blank lines. A line that could not be read is the user's work with a
  // mistake in it, warned about at every start, and stays until the user mends it.
  *met = false;
  *written = true;
  for (int line_no = 1; (status = parse_worktodo_line(in.get(), &a, line, nullptr)) != QM_LINE_EOF;
       ++line_no) {
    if (!*met && status == QM_LINE_OK && a.exponent == exponent) {
      *met = true;
      continue;
    }
    const bool belongs = status == QM_LINE_BLANK || status == QM_LINE_COMMENT;
    if (!*met && belongs && line_no >= limit) continue;
    if (std::fprintf(tmp, "%s\n", line) < 0) *written = false;
  }
  *read_ok = !std::ferror(in.get()) && opened_ok;
  copied->st_size = std::ftell(in.get());
  // The temporary file must be complete on disk before it may replace the work file.
  if (std::fflush(tmp) != 0 || fsync(fileno(tmp)) != 0) *written = false;
  return true;
}

}  // namespace

int clear_assignment(const char* named, int exponent) {
  const std::string target = linked_file(named);
  const char* const path = target.c_str();
  file_ptr in(std::fopen(path, "r"));
  if (!in) {
    std::fprintf(stderr, "Can't open workfile %s\n\n", named);
    return 3;
  }
  const std::string tmp_file = tmp_beside(path);
  const char* const tmp_name = tmp_file.c_str();
  // Every instance in the folder, whatever its work file, rewrites through this one
  // temporary file: it is held under its lock until it has been renamed, so that no other
  // instance empties it half-way (its own queue then stood in another's work file).
  const auto unlocked = [](std::FILE* f) {
    if (unlock_and_fclose(f) != 0) std::perror("Cannot close tmp workfile");
  };
  std::unique_ptr<std::FILE, decltype(unlocked)> tmp(
      is_tmp_file(path, tmp_file) ? nullptr : fopen_and_lock(tmp_name, "w"), unlocked);
  if (!tmp) {
    in.reset();
    // A quit request ended the wait for the lock (errno EINTR): nothing to report.
    if (!(g_qu && errno == EINTR)) std::fprintf(stderr, "Can't open tmp workfile\n\n");
    return 4;
  }
  in.reset();
  // A line added while the work file is copied (by the user, a script, an editor's save)
  // would vanish with the rename of the older copy: the copy is made again while the work
  // file is no longer the file, the size or the time of change that was read (a few times
  // at most; a file that still changes then stays as it is, with the finished line, which
  // the next start finds recorded and clears).
  bool met = false, read_ok = true, written = true;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && (std::fflush(tmp.get()) != 0 || ftruncate(fileno(tmp.get()), 0) != 0 ||
                        std::fseek(tmp.get(), 0, SEEK_SET) != 0)) {
      std::remove(tmp_name);
      std::fprintf(stderr, "Can't write tmp workfile\n\n");
      return 4;
    }
    struct stat copied {};
    if (!copy_without(path, tmp.get(), exponent, &met, &read_ok, &written, &copied)) {
      std::remove(tmp_name);
      std::fprintf(stderr, "Can't open workfile %s\n\n", named);
      return 3;
    }
    crash_point("copied");
    struct stat now {};
    if (!met || !read_ok || !written || stat(path, &now) != 0 ||
        (now.st_dev == copied.st_dev && now.st_ino == copied.st_ino &&
         now.st_size == copied.st_size && now.st_mtim.tv_sec == copied.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == copied.st_mtim.tv_nsec))
      break;
    if (attempt == 9) {
      std::remove(tmp_name);
      std::fprintf(stderr,
                   "Workfile %s kept changing while it was rewritten; it is left as it is\n\n", named);
      return 7;
    }
  }
  if (!met) {
    std::remove(tmp_name);
    std::fprintf(stderr, "Assignment M%d completed but not found in workfile\n\n", exponent);
    return 5;
  }
  if (!read_ok) {
    std::remove(tmp_name);
    std::fprintf(stderr, "Can't read workfile %s\n\n", named);
    return 3;
  }
  if (!written) {
    std::remove(tmp_name);
    std::fprintf(stderr, "Can't write tmp workfile\n\n");
    return 4;
  }
  crash_point("workfile");
  // rename replaces the work file in one step: there is never a moment without it.
  if (std::rename(tmp_name, path) != 0) {
    std::remove(tmp_name);
    std::fprintf(stderr, "Cannot move tmp workfile to regular workfile\n\n");
    return 6;
  }
  sync_folder(path);
  return 0;
}

void remove_stale_rewrite_lock(const char* path) {
  (void)remove_lock_of_dead_maker(tmp_beside(linked_file(path).c_str()).c_str());
}

bool holds_assignment(const char* path, int exponent) {
  file_ptr in(std::fopen(path, "r"));
  if (!in) return true;
  work_assignment a{};
  char line[QM_TEXT];
  for (int status; (status = parse_worktodo_line(in.get(), &a, line, nullptr)) != QM_LINE_EOF;)
    if (status == QM_LINE_OK && a.exponent == exponent) return true;
  return std::ferror(in.get()) != 0;
}
