#include "work/crash_point.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

void crash_point(const char* name) {
#if defined(QM_HOST_BACKEND)
  static const char* const chosen = [] {
    const char* f = std::getenv("QM_FAULT");
    const char* d = f ? std::strstr(f, "die=") : nullptr;
    return d ? d + 4 : nullptr;
  }();
  if (!chosen) return;
  const size_t len = std::strlen(name);
  if (std::strncmp(chosen, name, len) == 0 && (chosen[len] == '\0' || chosen[len] == ','))
    std::raise(SIGKILL);
#else
  (void)name;
#endif
}
