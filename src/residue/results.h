// The result record of a finished test: one line appended to the results file under its
// lock, and the summary on standard output.
#pragma once

#include <sys/time.h>

#include <cstdint>

// The errors the test in progress recovered from, for its JSON record; check() clears them.
struct qm_error_counts { int roundoff; int jacobi; };
extern qm_error_counts g_test_errors;

// The exponent whose composite result is recorded and whose checkpoint files are kept
// until the work file no longer holds its assignment (0: none): a crash in between then
// resumes at the last iteration instead of testing again from the start.
extern int g_kept_checkpoints;
// Deletes the checkpoint files g_kept_checkpoints names, and forgets them. Called once
// nothing can ask for the test again: after the work file is rewritten, or after a test
// of an exponent from the command line. A prime's files stay, and prime_let_go names it
// from then on.
void release_checkpoints();

// Whether this process recorded M(q) prime and then let its assignment go: the last state
// that stays on disk is that assignment's, which a later assignment of q (a double check
// in the same work file) must not take up, also where no real IDs tell the records apart.
bool prime_let_go(int q);

// Takes the final digits of M(q) in `host` (n entries), as the caller read and checked
// them (a second read from the device would record digits no check has seen, and could
// fail after the test had finished), decides prime (the whole state 0) or composite,
// appends the record to g_RESULTSFILE under its lock and prints the summary with the
// total time: `total_microseconds` so far plus the time since `mark` (the last report, on
// steady_now's clock); a record the results file already holds (stored by a run that
// ended before the work file let go of the test) is not appended again. A composite
// result hands its checkpoint files to g_kept_checkpoints for release_checkpoints; a prime
// one keeps them. Resets g_fft_count for the next test. A record that cannot be stored
// (the results file cannot be opened or written) is reported once and tried again every
// retry_seconds until it is; a quit request that ends that wait, or the wait for the
// lock, returns with nothing removed, the checkpoints and the assignment kept. With g_JSONFILE set, the same result also goes,
// as one JSON object on one line, to that file while the results file's lock is held; a
// JSON record that does not fit (ENOSPC, EFBIG, EDQUOT) is waited for like the text
// record, and a JSON file that cannot be written otherwise is reported on standard error
// and the test ends as without it.
void write_result(int q, int n, int offset, const int* host, uint64_t total_microseconds,
                  const timeval& mark);

// Whether the results file records a finished state of M(q) whose offset is `offset` for
// other assignments only, not for this one (g_AID, or none): such a state, which a prime
// keeps, is an earlier test's, and resuming it would record that test's result under this
// assignment as a test of its own. False when the file records it for this assignment
// (stored by a run that ended before the work file let go of the test), or not at all, or
// cannot be read; a last line without its line end that may be this assignment's record cut
// short by a crash (its ID cut, or the line cut before its ID) is no record.
bool recorded_only_for_others(int q, int offset);

// Whether the results file records a result of M(q) for this assignment's own ID (g_AID,
// a real one: "N/A" or none never counts). False when it cannot be read.
bool recorded_for_this_assignment(int q);

// Whether M(q)'s composite result with `residue` (its 64 low bits with the shift undone) and
// `offset` is stored: its text record, "M( q )C, 0x<residue>, offset = <offset>, ..." in
// the results file, and its JSON record (exponent, residue and shift count) where JSON
// records are on and their file can be written (one that cannot be, store_record passes
// over). False when the results file cannot be read.
bool result_stored(int q, uint64_t residue, int offset);
