#include "work/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "run/settings.h"

locked_file locked_files[3];
unsigned num_locked_files = 0;

namespace {

constexpr unsigned max_locked_files = sizeof locked_files / sizeof locked_files[0];
constexpr size_t max_path = 250;  // leaves room for ".lck" in lock_name

// A signal ends the sleep early, so that a quit request is seen at once.
void sleep_ms(int ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1000000L};
  (void)nanosleep(&t, nullptr);  // fails only when interrupted, which is wanted
}

// Closes and deletes a lock file this process created; reports but survives failures.
void release_lock(const locked_file& e) {
  if (e.lock_fd < 0) return;
  if (close(e.lock_fd) != 0) std::perror("Failed to close lockfile");
  if (std::remove(e.lock_name) != 0) std::perror("Failed to delete lockfile");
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
  locked_file& e = locked_files[num_locked_files];
  std::snprintf(e.lock_name, sizeof e.lock_name, "%.250s.lck", path);

  // Back-off: 1 ms after the first failure, 1 ms more after each, at most 1 s.
  int waits = 0;
  for (;;) {
    e.lock_fd = open(e.lock_name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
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
