// Interactive keys: single characters read from standard input while a test runs, each
// changing a run setting and confirming it on standard output.
#pragma once

// What interact asks of the test driver.
constexpr int QM_KEY_NONE = 0;    // nothing more to do
constexpr int QM_KEY_FFT = 1;     // g_fftlen changed: go on at that FFT length from the
                                  // current state
constexpr int QM_KEY_TIMER = 2;   // start the timing (elapsed, per iteration, ETA) again
constexpr int QM_KEY_ERROR = 4;   // g_el or g_ei may have changed: compute the round-off
                                  // error threshold again

// 1 when a character is waiting on standard input, without waiting for one or for a
// line end; the character stays there for interact. The terminal attributes and the
// file status flags of standard input are as before when it returns. Always 0 in a
// process in the background of the terminal that standard input is.
int _kbhit();

// Reads one character from standard input and handles it as interact_key does. After a
// key with result QM_KEY_NONE (or any character that is not a key) whatever else has
// been typed already is discarded, so that a held-down key acts once.
int interact(int n);

// Handles `key` for a test at FFT length `n` (elements): changes the settings, prints the
// confirmation and returns one of the QM_KEY_ results. Characters that are not keys do
// nothing. F and f keep g_fftlen within the table g_ffts (0 ... g_fft_count - 1); every
// setting the 1-2-5 step moves stays between 1 and the largest int.
int interact_key(int key, int n);
