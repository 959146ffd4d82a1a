// The clock that times a test: it never jumps when the wall clock is set (by hand or by
// NTP), and it stands still while the machine is suspended, when the device does nothing.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

// Now on that clock, as a timeval; the wall clock where it cannot be read (no system
// this program runs on lacks it).
inline timeval steady_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    timeval wall{};
    gettimeofday(&wall, nullptr);
    return wall;
  }
  return {ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

// Microseconds on that clock.
inline uint64_t steady_us() {
  const timeval t = steady_now();
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
}
