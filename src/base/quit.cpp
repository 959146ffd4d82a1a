#include "base/quit.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "base/settings.h"

namespace {

// write(2) may be interrupted or write less than asked; stdio is not allowed here.
void write_out(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetQuitting(int signal) {
  const int saved_errno = errno;  // the interrupted code may be about to read errno
  g_qu = 1;
  if (signal == SIGINT) write_out("\tSIGINT");
  else if (signal == SIGTERM) write_out("\tSIGTERM");
  else if (signal == SIGHUP) write_out("\tSIGHUP");
  else write_out("\tUnknown signal");
  write_out(" caught, writing checkpoint.");
  errno = saved_errno;
}
