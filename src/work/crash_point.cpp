/*
 * Looks up both names in QM_FAULT at the first call and keeps them in statics, so later calls only
 * compare strings.
 */
#include "work/crash_point.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(QM_HOST_BACKEND)
namespace {

// The point named after `key` in QM_FAULT, or null.
const char* fault_point(const char* key) {
  const char* f = std::getenv("QM_FAULT");
  const char* d = f ? std::strstr(f, key) : nullptr;
  return d ? d + std::strlen(key) : nullptr;
}

// With QM_FAULT="die=json,stall=record", `chosen` is "json,stall=record": "json" matches because
// chosen[4] is ','; "js" does not.
bool names(const char* chosen, const char* name) {
  const size_t len = std::strlen(name);
  return chosen && std::strncmp(chosen, name, len) == 0 && (chosen[len] == '\0' || chosen[len] == ',');
}

}  // namespace
#endif

void crash_point(const char* name) {
#if defined(QM_HOST_BACKEND)
  static const char* const dying = fault_point("die=");
  static const char* const stalling = fault_point("stall=");
  static bool stalled = false;
  // SIGKILL runs no exit handlers and flushes no streams, so lock files stay behind and buffered
  // output is lost.
  if (names(dying, name)) std::raise(SIGKILL);
  if (!stalled && names(stalling, name)) {
    stalled = true;
    sleep(2);
  }
#else
  (void)name;
#endif
}
