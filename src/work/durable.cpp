#include "work/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

bool close_durably(std::FILE* f) {
  const bool flushed = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  return flushed && closed;
}

std::string folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return !slash ? "." : slash == path ? "/" : std::string(path, slash);
}

bool sync_folder(const char* path) {
  const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

namespace {

// fsync of fd; a special file (a pipe, a terminal, /dev/null) that has nothing to sync
// (EINVAL) holds what was written as it ever will.
bool synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

}  // namespace

int append_whole(std::FILE* f, const std::string& lines, bool durable) {
  struct stat before {};
  const bool sized = fstat(fileno(f), &before) == 0;
  // A stream that cannot be read is taken as ending its line.
  char last = '\n';
  if (sized && before.st_size > 0 && pread(fileno(f), &last, 1, before.st_size - 1) != 1)
    last = '\n';
  errno = 0;
  if ((last == '\n' || std::fputc('\n', f) != EOF) && std::fputs(lines.c_str(), f) != EOF &&
      std::fflush(f) == 0 && (!durable || synced(fileno(f))))
    return 0;
  const int err = errno != 0 ? errno : EIO;
  if (sized && ftruncate(fileno(f), before.st_size) != 0)
    std::perror("Cannot cut off the part written");
  return err;
}
