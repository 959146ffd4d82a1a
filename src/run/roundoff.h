// The careful round-off test: the first 1000 squarings of a fresh test with the error
// measured and read back at every one.
#pragma once

// Results of round_off_test besides 0 (passed) and 1 (a longer length to try).
constexpr int QM_RO_LONGEST = 2;  // failed, and no longer length is admissible for q
constexpr int QM_RO_DEVICE = -1;  // the device failed; its memory must not be touched again
constexpr int QM_RO_QUIT = 3;     // a quit request (g_qu) came; the squarings so far are dropped

// Runs squarings *j ... *j + 999 (fewer when q - 2 comes first) with g_ei set to 1 for the
// duration. 0: passed; *j has advanced by 1000, *offset is the offset after the last
// squaring and g_xint holds its integer digits. 1: an error above 0.35 (or one that is not
// a number), or an average above 0.25; g_fftlen has been raised by one index, *j and
// *offset are unchanged, and the caller sets the test up again. QM_RO_LONGEST: the same
// failure while g_fftlen is already the largest index admissible for q (g_ubi); g_fftlen
// is unchanged, since the set-up would bring a higher index back and fail for ever; the
// caller decides how to end. QM_RO_DEVICE: a squaring reported a device failure (reported
// there); the caller resets the device. QM_RO_QUIT: g_qu was set during a squaring that
// succeeded; the test stops after it, and the caller saves nothing of it (its squarings
// are not yet a state with integer digits). In every failure *j and *offset are unchanged and
// g_ei is restored. A negative average without a device failure ends the process with
// status 2.
int round_off_test(int q, int n, int* j, int* offset);
