#include "work/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/settings.h"

locked_file locked_files[3];
unsigned num_locked_files = 0;

namespace {

constexpr unsigned max_locked_files = sizeof locked_files / sizeof locked_files[0];
constexpr size_t max_path = 250;  // leaves room for ".lck" in lock_name

// The lock of `path`, a name of at most max_path characters: "<path>.lck".
void name_lock(const char* path, char (&name)[sizeof locked_files[0].lock_name]) {
  std::snprintf(name, sizeof name, "%s.lck", path);
}

// A signal ends the sleep early, so that a quit request is seen at once.
void sleep_ms(int ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1000000L};
  (void)nanosleep(&t, nullptr);  // fails only when interrupted, which is wanted
}

// This host's name; false when it cannot be told.
bool host_name(char (&name)[256]) {
  if (gethostname(name, sizeof name - 1) != 0) return false;
  name[sizeof name - 1] = '\0';
  return name[0] != '\0';
}

// The maker's line "<pid> <hostname>\n", by which a waiting process tells a lock whose
// maker has died. A lock without it is still a lock; it is only never taken for stale.
// False when the line could not be written (a full disk): such a lock, left by a kill,
// would be waited for by every later run, and is not made. The failure is said when
// `say`: once per wait, not at every retry of it.
bool write_owner(int fd, bool say) {
  char host[256];
  if (!host_name(host)) return true;
  char line[300];
  const int len = std::snprintf(line, sizeof line, "%ld %s\n", static_cast<long>(getpid()), host);
  const char* p = line;
  size_t left = static_cast<size_t>(len);
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      const int saved = errno;
      if (say) std::perror("Cannot write lockfile");
      errno = saved;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The maker keeps a shared flock on its lock from before the lock has a name until it is
// released: a waiter removes a lock only while it gets the exclusive one, so a lock whose
// line names a process that seems to have ended (an id seen from another container on
// the same host, or this process's own id) is never taken from a maker that still runs.
// A file system without flock leaves the line alone to tell.
void hold(int fd) { (void)flock(fd, LOCK_SH | LOCK_NB); }

// Creates the lock `name` exclusively, with its maker's line in it from the start: a
// process killed at any moment never leaves an empty lock, which nobody would remove.
// The line goes into an unnamed file of the lock's directory that is then linked to the
// name, which fails like O_EXCL when the name exists. Where the file system offers no
// unnamed files or links, the lock is created directly and the line written after.
int create_lock(const char* name, bool say) {
#ifdef O_TMPFILE
  char dir[256];
  const char* slash = std::strrchr(name, '/');
  if (!slash) std::snprintf(dir, sizeof dir, ".");
  else if (slash == name) std::snprintf(dir, sizeof dir, "/");
  else std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - name), name);
  const int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    hold(fd);
    if (!write_owner(fd, say)) {
      // A lock another process holds is waited for all the same: without one of its own
      // this process would open the data file beside the holder.
      // The failed write's reason, not that of the look for the lock, which found none.
      const int write_error = errno;
      const int saved = access(name, F_OK) == 0 ? EEXIST : write_error;
      if (close(fd) != 0) std::perror("Failed to close lockfile");
      errno = saved;
      return -1;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return fd;
    const int saved = errno;
    if (close(fd) != 0) std::perror("Failed to close lockfile");
    if (saved == EEXIST) {
      errno = EEXIST;
      return -1;
    }
  }
#endif
  const int direct = open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (direct < 0) return direct;
  hold(direct);
  if (!write_owner(direct, say)) {
    const int saved = errno;
    if (close(direct) != 0) std::perror("Failed to close lockfile");
    (void)unlink(name);  // made by this call, empty: nobody else's
    errno = saved;
    return -1;
  }
  return direct;
}

// The maker of a lock from its whole text (`len` bytes): its pid when the text is exactly
// the line write_owner makes and names this host; 0 otherwise.
long owner_here(const char* text, size_t len) {
  if (std::strlen(text) != len) return 0;  // a zero byte: not our line
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || pid <= 0 || pid > INT_MAX || *end != ' ') return 0;
  const char* host = end + 1;
  const char* line_end = std::strchr(host, '\n');
  if (!line_end || line_end == host || line_end[1] != '\0') return 0;
  char here[256];
  if (!host_name(here)) return 0;
  const size_t host_len = static_cast<size_t>(line_end - host);
  return std::strlen(here) == host_len && std::strncmp(here, host, host_len) == 0 ? pid : 0;
}

// Removes the lock `name` when a process of this host made it and no longer holds it: 1
// when removed (with its message), 0 when it stays, -1 when it could not be removed.
int remove_stale_lock(const char* name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;  // gone already, or not ours to read: the next try tells
  char text[320];
  size_t len = 0;
  for (;;) {
    const ssize_t n = read(fd, text + len, sizeof text - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof text - 1) break;
  }
  text[len] = '\0';
  int result = 0;
  const long pid = owner_here(text, len);
  // Every maker holds a shared flock on its lock from before the lock has a name, so a
  // lock of this host whose flock can be taken has no maker left, whatever process has
  // its id now: a restart of the machine or of a container hands the ids out again, to
  // another program or to this one, and a test of the id alone waited for ever.
  if (pid > 0) {
    // Two waiters may find the same stale lock. The one holding flock on it removes it,
    // and only while the name still leads to it: never a lock made since by another.
    struct stat held {}, named {};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        stat(name, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      if (unlink(name) == 0) {
        std::fprintf(stderr, "Removing the stale lock %s of process %ld, which no longer runs.\n",
                     name, pid);
        result = 1;
      } else {
        std::perror("Failed to delete lockfile");
        result = -1;
      }
    }
  }
  if (close(fd) != 0) std::perror("Failed to close lockfile");
  return result;
}

// Closes and deletes a lock file this process created; reports but survives failures.
void release_lock(const locked_file& e) {
  if (e.lock_fd < 0) return;
  // The name goes while the flock still holds: a waiter that takes the line for stale (its
  // maker out of its sight) then never removes this lock, nor makes its own in the moment
  // before this removal, which would delete that one.
  if (std::remove(e.lock_name) != 0) std::perror("Failed to delete lockfile");
  if (close(e.lock_fd) != 0) std::perror("Failed to close lockfile");
}

// At exit, by std::exit or a failed runtime check alike, the locks this process made are
// released after their data, as unlock_and_fclose does. A child after a fork inherits
// the table but not the locks: they are its parent's to release.
void release_at_exit() {
  const pid_t self = getpid();
  for (unsigned i = num_locked_files; i-- > 0;)
    if (locked_files[i].owner == self) unlock_and_fclose(locked_files[i].data_file);
}

}  // namespace

FILE* fopen_and_lock(const char* path, const char* mode) {
  if (std::strlen(path) > max_path) {
    std::fprintf(stderr, "Cannot open %.250s: Name too long.\n", path);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (num_locked_files >= max_locked_files) {
    std::fprintf(stderr, "Cannot open %.250s: Too many locked files.\n", path);
    errno = EMFILE;
    return nullptr;
  }
  static bool release_arranged = false;
  if (!release_arranged) {
    if (std::atexit(release_at_exit) != 0)
      std::fprintf(stderr, "Cannot arrange the release of the lock files at exit.\n");
    release_arranged = true;
  }
  locked_file& e = locked_files[num_locked_files];
  e.owner = getpid();
  name_lock(path, e.lock_name);

  // Back-off: 1 ms after the first failure, 1 ms more after each, at most 1 s.
  int waits = 0;
  bool look_for_stale = true;
  for (;;) {
    e.lock_fd = create_lock(e.lock_name, waits == 0);
    if (e.lock_fd >= 0) break;
    if (errno != EEXIST) {
      std::perror("Cannot open lockfile");
      e.lock_fd = -1;
      break;
    }
    // A quit request ends the wait: the caller saves its state and the program ends.
    if (g_qu) {
      e.lock_fd = -1;
      errno = EINTR;
      return nullptr;
    }
    if (look_for_stale) {
      const int removed = remove_stale_lock(e.lock_name);
      if (removed > 0) continue;
      if (removed < 0) look_for_stale = false;  // the message once, not at every retry
    }
    if (waits == 0) {
      std::fflush(stdout);  // what came before stays before the message on shared output
      std::fprintf(stderr, "%.250s is locked, waiting ...\n", path);
    }
    ++waits;
    sleep_ms(waits < 1000 ? waits : 1000);
  }
  if (e.lock_fd >= 0 && waits > 0) {
    std::printf("Locked %.250s\n", path);
    std::fflush(stdout);
  }

  e.data_file = std::fopen(path, mode);
  if (!e.data_file) {
    const int saved = errno;  // the caller reports why the data file did not open
    release_lock(e);
    errno = saved;
    return nullptr;
  }
  ++num_locked_files;
  return e.data_file;
}

int unlock_and_fclose(FILE* f) {
  if (!f) return -1;
  unsigned i = 0;
  while (i < num_locked_files && locked_files[i].data_file != f) ++i;
  if (i == num_locked_files) {
    std::fprintf(stderr, "File was not locked!\n");
    return std::fclose(f);
  }
  // The data reaches the file before the lock is given up.
  const int result = std::fclose(f);
  release_lock(locked_files[i]);
  for (unsigned j = i + 1; j < num_locked_files; ++j) locked_files[j - 1] = locked_files[j];
  --num_locked_files;
  return result;
}

int remove_lock_of_dead_maker(const char* path) {
  if (std::strlen(path) > max_path) return 0;  // fopen_and_lock never made its lock
  char name[sizeof locked_files[0].lock_name];
  name_lock(path, name);
  return remove_stale_lock(name);
}
