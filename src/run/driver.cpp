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
// read-back failed (reported), which is a device failure like a failed squaring.
bool copy_digits(int* host, int n) {
  return readBack(host, g_xint, sizeof(int) * static_cast<size_t>(n)) == cudaSuccess;
}

// Device resets in a row from the same state before the test gives up: a device that
// fails again after every reset would otherwise loop for ever.
constexpr int max_device_resets = 3;

// Microseconds from mark to now; mark moves to now.
uint64_t take_time(timeval& mark, uint64_t* elapsed_seconds = nullptr) {
  timeval now{};
  gettimeofday(&now, nullptr);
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

// Starts the check of a copy of the record.
void start_check(jacobi_watch& w, const unsigned* record, int q) {
  w.checking.assign(record, record + checkpoint_words(q));
  w.result = std::async(std::launch::async,
                        [state = w.checking.data(), q] { return jacobi_passes(state, q); });
}

// The outcome of the check under way: 0 when there is none or, unless `wait`, it has not
// finished; 1 when it passed (its state becomes the verified one, also on disk); -1 when
// it failed.
int collect_check(jacobi_watch& w, int q, bool wait) {
  if (!w.result.valid()) return 0;
  if (!wait && w.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 0;
  if (!w.result.get()) return -1;
  w.verified = w.checking;
  w.failures = 0;
  write_verified_checkpoint(w.verified.data(), q);
  return 1;
}

// Failed checks from one verified state before the test stops: an error that comes back
// every time is the device's, and another run of the same stretch will not mend it.
constexpr int max_jacobi_failures = 3;

// Ends the process after a stop the test cannot recover from; the reason is printed.
[[noreturn]] void stop_test() {
  std::fflush(stdout);
  std::exit(2);
}

[[noreturn]] void illegal_residue(const char* text) {
  std::printf("Illegal residue: %s. See %s for help.\n\n", text, help_address);
  stop_test();
}

// A round-off error that the longest admissible length cannot escape.
[[noreturn]] void something_wrong() {
  std::printf("Something is wrong! Quitting.\n\n");
  stop_test();
}

// The time the test has taken, as a quit request ends it.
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

// Steps 1-2: the round-off limit, the quit handler and the test's error counts.
void begin_test(test_state& t, int q) {
  t.q = q;
  // 1. Limit, quit handler.
  t.limit = error_limit(g_el, g_ei);
  std::signal(SIGTERM, SetQuitting);
  std::signal(SIGINT, SetQuitting);
  std::printf("You may experience a small delay on 1st startup to due to Just-in-Time "
              "Compilation\n\n");
  g_test_errors = {0, 0};
}

// A quit request during the set-up or the round-off test, which take minutes at long
// lengths, ends the test with nothing of this pass saved: only a record that an earlier
// pass moved on is written. Frees the pass.
void quit_before_first_state(test_state& t) {
  if (t.record[checkpoint_residue_words(t.q) + CP_NEXT] != t.read_next)
    write_checkpoint(t.record, t.q, find_residue(t.host, t.q, t.n, t.offset));
  print_time_spent(t.total);
  std::fflush(stdout);
  close_lucas(t.host);
}

// Steps 3-4: the record (read on the first pass) set up on the device; false when the
// test ends here, nothing of the pass left to free.
bool set_up_pass(test_state& t) {
  const int q = t.q;
  // 3. Pass set-up.
  t.restart = false;
  t.running_error = 0.25f;
  if (!t.record) {
    t.record = read_checkpoint(q);
    t.read_next = t.record[checkpoint_residue_words(q) + CP_NEXT];
    t.jw.verified.assign(t.record, t.record + checkpoint_words(q));
    t.jw.last_start = static_cast<int>(t.record[checkpoint_residue_words(q) + CP_NEXT]) - 1;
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

// Restart from the last report; the flags of the recovery stay as they are. The device
// memory is gone afterwards: last_error < 0 tells the end of the pass.
void device_failure(test_state& t) {
  t.last_error = -1.0f;
  t.failures = t.snap.j == t.failed_at ? t.failures + 1 : 1;
  t.failed_at = t.snap.j;
  if (t.failures > max_device_resets) {
    std::printf("The device failed %d times in a row at iteration %d. I give up.\n\n",
                t.failures, t.snap.j + 1);
    stop_test();
  }
  refresh_record(t.record, t.host, t.q, t.n, t.snap);
  std::printf("Resetting device and restarting from last checkpoint.\n\n");
  reset_device(g_plan);
  t.restart = true;
}

// A state that failed the Jacobi check, and with it everything computed after it: back to
// the verified state, or a stop when that state keeps failing.
void jacobi_failed(test_state& t) {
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

// Step 5: the announcement of a fresh or resumed test, a fresh one behind the careful
// round-off test when it is on.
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

// Steps 6-9: the squarings from t.j up to q - 2, each followed by its report and recovery;
// ends early when a recovery restarts the pass.
void run_iterations(test_state& t) {
  const int q = t.q;
  // 6.
  std::fflush(stdout);
  gettimeofday(&t.mark, nullptr);
  t.settle_threshold = 0.25f;

  while (t.j <= q - 2) {
    // 7. One squaring; reports at multiples of g_ri and at the last iteration.
    int flags = (t.j % g_ri == 0 || t.j == q - 2) ? QM_SQ_FULL
                : (t.j % 100 == 0)                ? QM_SQ_READ
                                                  : 0;
    float e = lucas_square(q, t.n, t.j, q - 2, &t.offset, &t.running_error, flags);
    t.last_error = e;
    // 7.2. A quit between reports: one more full squaring gives a state to save.
    if (e >= 0 && !(flags & QM_SQ_FULL) && g_qu) {
      ++t.j;
      flags = QM_SQ_FULL;
      e = lucas_square(q, t.n, t.j, q - 2, &t.offset, &t.running_error, flags);
      t.last_error = e;
    }
    // 7.1. Device failure.
    if (e < 0) {
      device_failure(t);
    } else if (!(e <= t.limit)) {
      // 8. Round-off error. An error that is not a number compares neither way and
      // counts as one, so that a broken transform is recovered from, not run on.
      std::printf("Round off error at iteration = %d, err = %0.5g > %0.5g, fft = %dK.\n",
                  t.j, e, t.limit, t.n / 1024);
      ++g_test_errors.roundoff;
      if (g_fftlen >= g_ubi) something_wrong();
      if (t.first_error) {
        std::printf("Restarting from last checkpoint to see if the error is "
                    "repeatable.\n\n");
      } else if (t.larger_fft) {
        std::printf("The error won't go away. I give up.\n\n");
        stop_test();
      } else {
        std::printf("The error persists.\n");
        std::printf("Trying a larger fft until the next checkpoint.\n\n");
        ++g_fftlen;
        t.larger_fft = true;
      }
      refresh_record(t.record, t.host, q, t.n, t.snap);
      reset_err(&t.running_error, 0.25f);
      t.settling = true;
      t.first_error = false;
      t.restart = true;
    } else {
      // 7.3. Report.
      bool quitting = false;
      if ((flags & QM_SQ_FULL) && !copy_digits(t.host, t.n)) {
        device_failure(t);
      } else if (flags & QM_SQ_FULL) {
        const uint64_t residue = find_residue(t.host, q, t.n, t.offset);
        uint64_t elapsed_s = 0;
        const uint64_t elapsed_us = take_time(t.mark, &elapsed_s);
        t.total += elapsed_us;
        t.snap = {t.j, t.offset, t.total, t.base_time, t.base_iter};
        // 7.3.3. Save.
        if (t.j % g_cpi == 0 || g_qu) {
          refresh_record(t.record, t.host, q, t.n, t.snap);
          write_checkpoint(t.record, q, residue);
          if (g_qu) {
            print_time_spent(t.total);
            t.j = q - 1;
            quitting = true;
          }
        }
        // Jacobi checks: a finished one is taken up at every report; a new one starts
        // at every JacobiIterations-th iteration unless the one before is still
        // running (the device never waits for a check).
        bool rolled_back = false;
        if (g_ji > 0 && !quitting) {
          // At a saved state (the record holds it), JacobiIterations after the last
          // one checked: the keys may move the checkpoint interval off its multiples.
          const bool due = t.j % g_cpi == 0 && t.j - t.jw.last_start >= g_ji && t.j != q - 2;
          rolled_back = collect_check(t.jw, q, t.j == q - 2) < 0;
          if (!rolled_back && due && !t.jw.result.valid()) {
            start_check(t.jw, t.record, q);
            t.jw.last_start = t.j;
          }
        }
        // The last state is checked before its record (a gate only: it never becomes
        // v<q>) and saved, so that a crash between the record and the work file's
        // rewrite resumes here instead of from the start.
        if (!quitting && !rolled_back && t.j == q - 2) {
          refresh_record(t.record, t.host, q, t.n, t.snap);
          if (g_ji > 0 && !jacobi_passes(t.record, q)) {
            t.jw.checking.assign(t.record, t.record + checkpoint_words(q));
            rolled_back = true;
          } else if (t.j % g_cpi != 0) {
            write_checkpoint(t.record, q, residue);
          }
        }
        if (rolled_back) jacobi_failed(t);
        // 7.3.4. The last iteration goes straight to the result.
        if (!quitting && !rolled_back && t.j != q - 2) {
          // 7.3.5-6.
          const uint64_t eta = eta_seconds(q, t.j, t.total, t.base_time, t.base_iter);
          if (g_output_interval != 0)
            process_output(q, t.n, t.j, t.offset, t.last_report, t.running_error, residue,
                           elapsed_s, elapsed_us, eta, t.total);
          else
            default_output(q, t.n, t.j, t.offset, t.last_report, t.running_error, residue,
                           elapsed_s, elapsed_us, eta);
          std::fflush(stdout);
          // 7.3.7.
          if (residue == 0) illegal_residue("0x0000000000000000");
          if (residue == 2 && check_illegal_residue(t.host, q, t.n, t.offset) == 2)
            illegal_residue("0x0000000000000002");
          // 7.3.8.
          t.last_report = t.j;
          if (!t.settling) reset_err(&t.running_error, static_cast<float>(g_er) / 100.0f);
          // 7.3.9. Back to the length the test was on.
          if (t.larger_fft) {
            if (t.j % g_cpi != 0) refresh_record(t.record, t.host, q, t.n, t.snap);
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
      }
      // 8.5. Settling: halve the running maximum while the errors stay below it.
      if (!quitting && t.settling && flags != 0) {
        if (e < t.settle_threshold + 0.0001f) {
          t.running_error *= 0.5f;
          t.settle_threshold = t.running_error;
        } else {
          t.settling = false;
        }
      }
      // 8.6. Keys.
      if (g_ki && !t.restart && !g_qu && t.j % 16 == 0 && _kbhit()) {
        const int result = interact(t.n);
        if (result & (QM_KEY_FFT | QM_KEY_TIMER)) {
          if (t.larger_fft) {
            t.larger_fft = false;
          } else {
            // Save the state here so that the new length or timing starts from it.
            bool saved = false;
            if (!(flags & QM_SQ_FULL)) {
              ++t.j;
              const float e2 = lucas_square(q, t.n, t.j, q - 2, &t.offset, &t.running_error,
                                            flags | QM_SQ_FULL);
              t.last_error = e2;
              if (e2 < 0 || (e2 <= t.limit && !copy_digits(t.host, t.n))) {
                device_failure(t);
              } else if (e2 <= t.limit) {
                t.total += take_time(t.mark);
                reset_err(&t.running_error, static_cast<float>(g_er) / 100.0f);
                t.last_report = t.j;
                saved = true;
              }
            } else {
              // A report has just copied the digits and taken the time.
              saved = true;
            }
            if (saved) {
              t.base_time = t.total;
              t.base_iter = static_cast<unsigned>(t.j) + 1;
              t.snap = {t.j, t.offset, t.total, t.total, t.base_iter};
              refresh_record(t.record, t.host, q, t.n, t.snap);
              t.settling = true;
            }
            if (result & QM_KEY_FFT) t.restart = true;
          }
        } else if (result & QM_KEY_ERROR) {
          t.limit = error_limit(g_el, g_ei);
        }
      }
    }
    // 9.
    std::fflush(stdout);
    ++t.j;
    if (t.restart) break;
  }
}

// Steps 11-12: the result when the test ran to its end, and the pass freed; true when
// another pass follows.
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
