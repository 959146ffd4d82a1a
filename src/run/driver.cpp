#include "run/driver.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "base/checks.h"
#include "base/clock.h"
#include "base/quit.h"
#include "base/settings.h"
#include "config/keys.h"
#include "core/layout.h"
#include "core/square.h"
#include "device/device.h"
#include "residue/checkpoint.h"
#include "residue/digits.h"
#include "residue/jacobi.h"
#include "residue/progress.h"
#include "residue/results.h"
#include "run/pass_setup.h"
#include "run/roundoff.h"

namespace {

constexpr const char* help_address = "https://quillmont.org/help";

// The state the host digit array holds: what a restart goes back to.
struct snapshot {
  int j;  // iteration of the digits
  int offset;
  uint64_t total;
  uint64_t base_time;
  unsigned base_iter;
};

// The record takes the host digits and the snapshot's state; its next iteration is the
// one after the snapshot.
void refresh_record(unsigned* record, int* host, int q, int n, const snapshot& s) {
  standardize_digits(host, q, n);
  pack_bits(host, record, q, n);
  set_checkpoint_data(record, q, s.j + 1, s.offset, s.total, s.base_time, s.base_iter);
}

// The device digits into the host array; false when the copy or a launch since the last
// read-back failed (reported), which is a device failure like a failed squaring. A failed
// copy leaves the host array as it was: it holds the snapshot a restart goes back to, and
// a failed copy makes no promise about what it wrote.
bool copy_digits(int* host, int n) {
  std::vector<int> fresh(static_cast<size_t>(n));
  if (readBack(fresh.data(), g_xint, sizeof(int) * static_cast<size_t>(n)) != cudaSuccess)
    return false;
  std::copy(fresh.begin(), fresh.end(), host);
  return true;
}

// Device resets in a row from the same state before the test gives up: a device that
// fails again after every reset would otherwise loop for ever.
constexpr int max_device_resets = 3;

// Microseconds from mark to now on the steady clock; mark moves to now.
uint64_t take_time(timeval& mark, uint64_t* elapsed_seconds = nullptr) {
  const timeval now = steady_now();
  const int64_t s = int64_t{now.tv_sec} - mark.tv_sec;
  const int64_t us = (int64_t{now.tv_usec} - mark.tv_usec) + 1000000 * s;
  mark = now;
  if (elapsed_seconds) *elapsed_seconds = static_cast<uint64_t>(s < 0 ? 0 : s);
  return static_cast<uint64_t>(us < 0 ? 0 : us);
}

// Seconds left at the speed measured since the timing base.
uint64_t eta_seconds(int q, int j, uint64_t total, uint64_t base_time, unsigned base_iter) {
  const unsigned done = static_cast<unsigned>(j) - base_iter;
  if (done == 0 || total < base_time) return 0;
  const double eta = static_cast<double>((total - base_time) / 1000000) *
                     static_cast<double>(q - 2 - j) / static_cast<double>(done);
  return eta > 0 ? static_cast<uint64_t>(eta) : 0;
}

// The Jacobi check of saved states, run on a host thread beside the squaring, and the last
// state that passed it, which a failed check goes back to.
struct jacobi_watch {
  std::vector<unsigned> verified;  // the last state that passed, or the test's first
  std::vector<unsigned> checking;  // the state under check; fixed while a check runs
  std::future<bool> result;        // valid while a check is under way or uncollected
  int failures = 0;                // failed checks since `verified` last changed
  int last_start = 0;              // iteration of the last state sent to a check
};

// Starts the check of a copy of the record. The thread owns its own copy and is not
// waited for when the test ends without collecting it: a quit must not sit out a check
// (23 s at 77 million) after its checkpoint is written.
void start_check(jacobi_watch& w, const unsigned* record, int q) {
  w.checking.assign(record, record + checkpoint_words(q));
  w.result = jacobi_check_apart(record, q);
}

// The outcome of the check under way: 0 when there is none or, unless `wait`, it has not
// finished, or a quit request ended the wait; 1 when it passed (its state becomes the
// verified one, also on disk); -1 when it failed.
int collect_check(jacobi_watch& w, int q, bool wait) {
  if (!w.result.valid()) return 0;
  if (!wait && w.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 0;
  const int passed = wait_unless_quit(w.result);
  if (passed < 0) return 0;
  if (passed == 0) return -1;
  w.verified = w.checking;
  w.failures = 0;
  write_verified_checkpoint(w.verified.data(), q);
  return 1;
}

// Failed checks from one verified state before the test stops: an error that comes back
// every time is the device's, and another run of the same stretch will not mend it.
constexpr int max_jacobi_failures = 3;

// Ends the process with status 2 after a stop the test cannot recover from (reason printed).
[[noreturn]] void stop_test() {
  std::fflush(stdout);
  std::exit(2);
}

// Stops the test on a residue that no correct test reaches.
[[noreturn]] void illegal_residue(const char* text) {
  std::printf("Illegal residue: %s. See %s for help.\n\n", text, help_address);
  stop_test();
}

// Stops the test on a round-off error that no longer length can escape.
[[noreturn]] void something_wrong() {
  std::printf("Something is wrong! Quitting.\n\n");
  stop_test();
}

// Prints the time the test has taken, as a quit request ends it.
void print_time_spent(uint64_t total) {
  std::printf(" Estimated time spent so far: ");
  print_time_from_seconds(static_cast<unsigned>(total / 1000000), nullptr, 0);
  std::printf("\n\n");
}

// What one test carries from step to step; the fields of the pass are set again by every
// pass's set-up.
struct test_state {
  int q = 0;
  float limit = 0.0f;
  // 2. Flags of the round-off recovery; they carry over from pass to pass.
  bool settling = true, first_error = true, larger_fft = false;
  int last_report = 0;
  float last_error = 0.0f;  // of the last squaring; < 0 after a device failure
  unsigned* record = nullptr;
  // Device failures in a row from the snapshot of iteration failed_at.
  int failures = 0, failed_at = -1;
  // The next iteration of the record as read: a record that still names it holds nothing
  // this run computed.
  unsigned read_next = 0;
  jacobi_watch jw;

  // The pass.
  bool restart = false;  // the pass ends and the next one starts from the record
  float running_error = 0.25f;
  int n = 0, j = 0, offset = 0;
  uint64_t total = 0, base_time = 0;
  unsigned base_iter = 0;
  int* host = nullptr;
  snapshot snap{};
  timeval mark{};
  float settle_threshold = 0.25f;
};

// Steps 1-2: sets the round-off limit, installs the quit handler, zeroes the error counts.
void begin_test(test_state& t, int q) {
  t.q = q;
  // 1. Limit, quit handler.
  t.limit = error_limit(g_el, g_ei);
  std::signal(SIGTERM, SetQuitting);
  std::signal(SIGINT, SetQuitting);
  // A closed terminal (an ssh session ended) saves the test as a quit does, unless the
  // program was started to outlive it (nohup leaves SIGHUP ignored).
  if (std::signal(SIGHUP, SetQuitting) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
  std::printf("You may experience a small delay on 1st startup to due to Just-in-Time "
              "Compilation\n\n");
  g_test_errors = {0, 0};
}

// Ends the test on a quit before the pass has a state of its own; frees the pass.
void quit_before_first_state(test_state& t) {
  // The set-up and the round-off test take minutes at long lengths: nothing of this pass
  // is saved, only a record that an earlier pass moved on.
  if (t.record[checkpoint_residue_words(t.q) + CP_NEXT] != t.read_next)
    write_checkpoint(t.record, t.q, find_residue(t.host, t.q, t.n, t.offset));
  print_time_spent(t.total);
  std::fflush(stdout);
  close_lucas(t.host);
}

// Steps 3-4: sets the pass up from the record (read on the first pass); false: the test ends.
bool set_up_pass(test_state& t) {
  const int q = t.q;
  // 3. Pass set-up.
  t.restart = false;
  t.running_error = 0.25f;
  if (!t.record) {
    t.record = read_checkpoint(q);
    // A prime's last state stays on disk; a second assignment of the exponent (a double
    // check) takes it up only when it is its own, since no check tells a wrong zero.
    const int b = checkpoint_residue_words(q);
    const int offset = static_cast<int>(t.record[b + CP_OFFSET]);
    if (t.record[b + CP_NEXT] == static_cast<unsigned>(q - 1) &&
        (prime_let_go(q) || recorded_only_for_others(q, offset))) {
      std::printf("The last state of M%d is recorded for another assignment; testing it again.\n\n",
                  q);
      fresh_record(t.record, q);
    }
    t.read_next = t.record[b + CP_NEXT];
    t.jw.verified.assign(t.record, t.record + checkpoint_words(q));
    t.jw.last_start = static_cast<int>(t.read_next) - 1;
  }
  // 4.
  t.n = 0;
  t.j = 0;
  t.offset = 0;
  t.total = 0;
  t.base_time = 0;
  t.base_iter = 0;
  t.host = init_lucas(t.record, q, &t.n, &t.j, &t.offset, &t.total, &t.base_time, &t.base_iter);
  if (!t.host) {
    // A quit ended a wait for a lock of the set-up: nothing is computed, and the
    // checkpoints on disk are where the test resumes.
    if (!g_qu) std::exit(2);
    std::printf("\n\n");
    std::fflush(stdout);
    return false;
  }
  if (g_qu) {
    quit_before_first_state(t);
    return false;
  }
  t.snap = {t.j - 1, t.offset, t.total, t.base_time, t.base_iter};
  t.last_error = 0.0f;
  t.mark = {};
  return true;
}

// Resets the device and restarts the pass from the last report; stops after too many in a row.
void device_failure(test_state& t) {
  // The flags of the recovery stay as they are. The device memory is gone afterwards:
  // last_error < 0 tells the end of the pass.
  t.last_error = -1.0f;
  t.failures = t.snap.j == t.failed_at ? t.failures + 1 : 1;
  t.failed_at = t.snap.j;
  refresh_record(t.record, t.host, t.q, t.n, t.snap);
  if (t.failures > max_device_resets) {
    // The state of the last report, read and checked before the failures, is saved as a
    // quit saves it (the resume checks it), unless it is on disk already: only the
    // squarings since it are lost, not those since the last checkpoint.
    if (t.snap.j % g_cpi != 0 && static_cast<unsigned>(t.snap.j) + 1 != t.read_next)
      write_checkpoint(t.record, t.q, find_residue(t.host, t.q, t.n, t.snap.offset));
    std::printf("The device failed %d times in a row at iteration %d. I give up.\n\n",
                t.failures, t.snap.j + 1);
    stop_test();
  }
  std::printf("Resetting device and restarting from last checkpoint.\n\n");
  reset_device(g_plan);
  t.restart = true;
}

// Restarts the pass from the verified state after a failed check; stops when it keeps failing.
void jacobi_failed(test_state& t) {
  // Everything computed after the failed state goes with it.
  jacobi_watch& jw = t.jw;
  const int b = checkpoint_residue_words(t.q);
  ++g_test_errors.jacobi;
  ++jw.failures;
  std::printf("M%d, iteration %u: Jacobi check failed, going back to iteration %u.\n\n", t.q,
              jw.checking[b + CP_NEXT] - 1, jw.verified[b + CP_NEXT]);
  if (jw.failures >= max_jacobi_failures) {
    std::printf("M%d: the Jacobi check failed %d times after iteration %u. The test stops "
                "here; the assignment and its checkpoints are kept.\n\n",
                t.q, jw.failures, jw.verified[b + CP_NEXT] - 1);
    stop_test();
  }
  std::copy(jw.verified.begin(), jw.verified.end(), t.record);
  jw.last_start = static_cast<int>(jw.verified[b + CP_NEXT]) - 1;
  t.restart = true;
}

enum class pass_start {
  run,      // the squarings follow
  restart,  // a recovery ends the pass before them
  quit,     // a quit request ended the test; the pass is freed
};

// Step 5: announces the fresh or resumed test, a fresh one behind the round-off test if it is on.
pass_start start_or_resume(test_state& t) {
  const int q = t.q;
  // 5. Fresh start, maybe behind the round-off test; or the resumed one.
  if (t.j == 1) {
    std::printf("Starting M%d fft length = %dK\n", q, t.n / 1024);
    if (g_ro) {
      const int failed = round_off_test(q, t.n, &t.j, &t.offset);
      t.base_iter = 1000;
      // At the longest length the next pass would fail the same way: the same end as for
      // a round-off error there.
      if (failed == QM_RO_LONGEST) something_wrong();
      if (failed == QM_RO_QUIT) {
        quit_before_first_state(t);
        return pass_start::quit;
      }
      if (failed == QM_RO_DEVICE) {
        // The pass starts again from the record, which still names iteration 1.
        device_failure(t);
        return pass_start::restart;
      }
      if (failed) {
        ++g_test_errors.roundoff;
        std::fflush(stdout);
        t.restart = true;
        return pass_start::restart;
      }
      if (!copy_digits(t.host, t.n)) {
        device_failure(t);
        return pass_start::restart;
      }
      t.snap = {t.j - 1, t.offset, t.total, t.base_time, 1000};
      refresh_record(t.record, t.host, q, t.n, t.snap);
      t.last_report = t.j;
    }
  } else {
    std::printf("\nContinuing M%d @ iteration %d with fft length %dK, %5.2f%% done\n\n", q,
                t.j, t.n / 1024, 100.0f * static_cast<float>(t.j) / static_cast<float>(q));
    t.last_report = t.j;
  }
  return pass_start::run;
}

struct squaring {
  int flags;  // QM_SQ_* of the squaring
  float error;
};

// Step 7: squares iteration t.j, and the full squaring after it that a quit between reports needs.
squaring square_once(test_state& t) {
  const int q = t.q;
  // 7. One squaring; reports at multiples of g_ri and at the last iteration.
  int flags = (t.j % g_ri == 0 || t.j == q - 2) ? QM_SQ_FULL
              : (t.j % 100 == 0)                ? QM_SQ_READ
                                                : 0;
  float e = lucas_square(q, t.n, t.j, q - 2, &t.offset, &t.running_error, flags);
  t.last_error = e;
  // 7.2. A quit between reports: one more full squaring gives a state to save, unless this
  // one's error already calls for the recovery (its value would be lost under the next).
  if (e >= 0 && e <= t.limit && !(flags & QM_SQ_FULL) && g_qu) {
    ++t.j;
    flags = QM_SQ_FULL;
    e = lucas_square(q, t.n, t.j, q - 2, &t.offset, &t.running_error, flags);
    t.last_error = e;
  }
  return {flags, e};
}

// Step 8: repeats the stretch after an error above the limit, then at a longer length, then stops.
void round_off_error(test_state& t, float e) {
  // 8. Round-off error. An error that is not a number compares neither way and counts as
  // one, so that a broken transform is recovered from, not run on.
  std::printf("Round off error at iteration = %d, err = %0.5g > %0.5g, fft = %dK.\n", t.j, e,
              t.limit, t.n / 1024);
  ++g_test_errors.roundoff;
  if (g_fftlen >= g_ubi) something_wrong();
  if (t.first_error) {
    std::printf("Restarting from last checkpoint to see if the error is repeatable.\n\n");
  } else if (t.larger_fft) {
    std::printf("The error won't go away. I give up.\n\n");
    stop_test();
  } else {
    std::printf("The error persists.\n");
    std::printf("Trying a larger fft until the next checkpoint.\n\n");
    ++g_fftlen;
    t.larger_fft = true;
  }
  refresh_record(t.record, t.host, t.q, t.n, t.snap);
  reset_err(&t.running_error, 0.25f);
  t.settling = true;
  t.first_error = false;
  t.restart = true;
}

// Step 7.3.3: writes the checkpoint at its interval or on a quit; true when the quit ends the test.
bool save_state(test_state& t, uint64_t residue) {
  // 7.3.3. Save.
  if (!(t.j % g_cpi == 0 || g_qu)) return false;
  refresh_record(t.record, t.host, t.q, t.n, t.snap);
  write_checkpoint(t.record, t.q, residue);
  if (!g_qu) return false;
  print_time_spent(t.total);
  t.j = t.q - 1;
  return true;
}

// Takes up a finished Jacobi check and starts one that is due; true when the finished one failed.
bool run_jacobi_checks(test_state& t) {
  // A new check waits while the one before is still running: the device never waits for one.
  if (g_ji <= 0) return false;
  const int q = t.q;
  // At a saved state (the record holds it), JacobiIterations after the last one checked:
  // the keys may move the checkpoint interval off its multiples.
  const bool due = t.j % g_cpi == 0 && t.j - t.jw.last_start >= g_ji && t.j != q - 2;
  if (collect_check(t.jw, q, t.j == q - 2) < 0) return true;
  if (due && !t.jw.result.valid()) {
    start_check(t.jw, t.record, q);
    t.jw.last_start = t.j;
  }
  return false;
}

// Checks and saves the last state ahead of its result; false when it fails the Jacobi check.
bool save_last_state(test_state& t, uint64_t residue) {
  // A gate only (it never becomes v<q>); saved so that a crash between the result record and
  // the work file's rewrite resumes here instead of from the start.
  refresh_record(t.record, t.host, t.q, t.n, t.snap);
  // A quit during the check (minutes at the longest lengths, past a service manager's
  // patience) saves the state unchecked: the resume checks it, and no record is made.
  if (g_ji > 0 && jacobi_passes_unless_quit(t.record, t.q) == 0) {
    t.jw.checking.assign(t.record, t.record + checkpoint_words(t.q));
    return false;
  }
  if (t.j % g_cpi != 0) write_checkpoint(t.record, t.q, residue);
  if (g_qu) print_time_spent(t.total);
  return true;
}

// Step 7.3.9: ends a round-off recovery at the first clean report after it.
void back_to_length(test_state& t) {
  // 7.3.9. Back to the length the test was on.
  if (t.larger_fft) {
    if (t.j % g_cpi != 0) refresh_record(t.record, t.host, t.q, t.n, t.snap);
    --g_fftlen;
    std::printf("Resettng fft.\n\n");
    t.first_error = true;
    t.larger_fft = false;
    t.restart = true;
  } else if (!t.first_error) {
    std::printf("Looks like the error went away, continuing.\n\n");
    t.first_error = true;
  }
}

// Steps 7.3.5-9: prints the progress line, stops on an illegal residue, resets the error base.
void report_progress(test_state& t, uint64_t residue, uint64_t elapsed_s, uint64_t elapsed_us) {
  const int q = t.q;
  // 7.3.5-6.
  const uint64_t eta = eta_seconds(q, t.j, t.total, t.base_time, t.base_iter);
  if (g_output_interval != 0)
    process_output(q, t.n, t.j, t.offset, t.last_report, t.running_error, residue, elapsed_s,
                   elapsed_us, eta, t.total);
  else
    default_output(q, t.n, t.j, t.offset, t.last_report, t.running_error, residue, elapsed_s,
                   elapsed_us, eta);
  std::fflush(stdout);
  // 7.3.7.
  if (residue == 0) illegal_residue("0x0000000000000000");
  if (residue == 2 && check_illegal_residue(t.host, q, t.n, t.offset) == 2)
    illegal_residue("0x0000000000000002");
  // 7.3.8.
  t.last_report = t.j;
  if (!t.settling) reset_err(&t.running_error, static_cast<float>(g_er) / 100.0f);
  back_to_length(t);
}

// Step 7.3: the report of a full squaring within the limit; true when a quit ended the test here.
bool report(test_state& t) {
  // 7.3. Report.
  if (!copy_digits(t.host, t.n)) {
    device_failure(t);
    return false;
  }
  const uint64_t residue = find_residue(t.host, t.q, t.n, t.offset);
  uint64_t elapsed_s = 0;
  const uint64_t elapsed_us = take_time(t.mark, &elapsed_s);
  t.total += elapsed_us;
  t.snap = {t.j, t.offset, t.total, t.base_time, t.base_iter};
  if (save_state(t, residue)) return true;
  const bool last = t.j == t.q - 2;
  if (run_jacobi_checks(t) || (last && !save_last_state(t, residue))) {
    jacobi_failed(t);
    return false;
  }
  // 7.3.4. The last iteration goes straight to the result.
  if (!last) report_progress(t, residue, elapsed_s, elapsed_us);
  return false;
}

// Step 8.5: lets the running maximum error settle after a start or a recovery.
void settle(test_state& t, float e, int flags) {
  // 8.5. Settling: halve the running maximum while the errors stay below it.
  if (!t.settling || flags == 0) return;
  if (e < t.settle_threshold + 0.0001f) {
    t.running_error *= 0.5f;
    t.settle_threshold = t.running_error;
  } else {
    t.settling = false;
  }
}

// The state a key's new length or timing starts from, squaring once more if need be; false: none.
bool key_state(test_state& t, int flags) {
  // A report has just copied the digits and taken the time.
  if (flags & QM_SQ_FULL) return true;
  ++t.j;
  const float e2 = lucas_square(t.q, t.n, t.j, t.q - 2, &t.offset, &t.running_error,
                                flags | QM_SQ_FULL);
  t.last_error = e2;
  if (e2 < 0 || (e2 <= t.limit && !copy_digits(t.host, t.n))) {
    device_failure(t);
    return false;
  }
  // Recovered from as any squaring's: a state past the limit is never kept.
  if (!(e2 <= t.limit)) {
    round_off_error(t, e2);
    return false;
  }
  t.total += take_time(t.mark);
  reset_err(&t.running_error, static_cast<float>(g_er) / 100.0f);
  t.last_report = t.j;
  return true;
}

// Step 8.6: a key every 16th iteration: a new length or timing from a saved state, or a new limit.
void handle_keys(test_state& t, int flags) {
  // 8.6. Keys. Not when the key's own squaring would be the test's last: that one takes
  // the report's checks of the final state (Jacobi, illegal residues) before its record.
  if (!(flags & QM_SQ_FULL) && t.j + 1 >= t.q - 2) return;
  if (!(g_ki && !t.restart && !g_qu && t.j % 16 == 0 && _kbhit())) return;
  const int result = interact(t.n);
  if (result & (QM_KEY_FFT | QM_KEY_TIMER)) {
    if (t.larger_fft) {
      t.larger_fft = false;
      return;
    }
    // Save the state here so that the new length or timing starts from it.
    if (key_state(t, flags)) {
      t.base_time = t.total;
      t.base_iter = static_cast<unsigned>(t.j) + 1;
      t.snap = {t.j, t.offset, t.total, t.total, t.base_iter};
      refresh_record(t.record, t.host, t.q, t.n, t.snap);
      t.settling = true;
    }
    if (result & QM_KEY_FFT) t.restart = true;
  } else if (result & QM_KEY_ERROR) {
    t.limit = error_limit(g_el, g_ei);
  }
}

// Steps 6-9: squares up to iteration q - 2 with reports and recovery; ends early on a restart.
void run_iterations(test_state& t) {
  // 6.
  std::fflush(stdout);
  t.mark = steady_now();
  t.settle_threshold = 0.25f;

  while (t.j <= t.q - 2) {
    const squaring s = square_once(t);
    // 7.1. Device failure.
    if (s.error < 0) {
      device_failure(t);
    } else if (!(s.error <= t.limit)) {
      round_off_error(t, s.error);
    } else {
      const bool quitting = (s.flags & QM_SQ_FULL) && report(t);
      if (!quitting) settle(t, s.error, s.flags);
      handle_keys(t, s.flags);
    }
    // 9.
    std::fflush(stdout);
    ++t.j;
    if (t.restart) break;
  }
}

// Steps 11-12: writes the result of a finished test, frees the pass; true: another pass follows.
bool end_pass(test_state& t) {
  // 11. End of the test: the result, unless a quit request ended it.
  if (!t.restart && !g_qu) write_result(t.q, t.n, t.offset, t.host, t.total, t.mark);
  // 12. The device memory is gone already after a device failure.
  if (t.last_error < 0)
    free_host(t.host);
  else
    close_lucas(t.host);
  return t.restart;
}

}  // namespace

float error_limit(int el, int ei) {
  const double e = el;
  const double log_i = std::log(static_cast<float>(ei));
  return static_cast<float>((e - log_i * (e * 0.125) / 4.605170185988092) / 100);
}

int check(int q) {
  test_state t;
  begin_test(t, q);
  while (set_up_pass(t)) {  // one pass
    const pass_start start = start_or_resume(t);
    if (start == pass_start::quit) break;
    if (start == pass_start::run) run_iterations(t);
    if (!end_pass(t)) break;
  }
  std::free(t.record);
  return 0;
}
