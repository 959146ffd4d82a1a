// What the parser harnesses share: refusals that end the process, a scratch directory,
// and the settings every completion must leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The program refuses bad input with exit(2). The harnesses link with --wrap=exit, so
// that inside refusable() such an exit returns to the harness instead of ending the
// fuzzer; any other status there, or an exit outside it, is a fault. Runs `body` and
// returns false when it was refused.
bool refusable(void (*body)(void*), void* context);

template <typename F>
bool refusable(F&& body) {
  return refusable([](void* f) { (*static_cast<F*>(f))(); }, &body);
}

// A fresh directory below $TMPDIR (or /tmp), removed with its files when the process ends.
const std::string& scratch_dir();

// Writes `size` bytes to `path`, replacing the file; aborts when it cannot.
void write_file(const std::string& path, const uint8_t* data, size_t size);

// Aborts unless the settings are as process_options promises to leave them: every
// interval usable and of the form k*10^m, the Jacobi interval a multiple of the
// checkpoint interval, the error limit within 1 ... 47, no setting unset, every text
// terminated within its buffer.
void check_completed_settings();
