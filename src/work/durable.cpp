#include "work/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

bool close_durably(std::FILE* f) {
  const bool flushed = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  return flushed && closed;
}

bool sync_folder(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::string folder = !slash ? "." : slash == path ? "/" : std::string(path, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}
