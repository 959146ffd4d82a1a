// The work file: one assignment a line, read from the top, finished lines removed by
// rewriting the file through "__worktodo__.tmp" in its folder, which every instance there
// writes only under its lock; the work file itself is never locked.
#pragma once

#include <cstdio>

#include "base/settings.h"

// What one assignment line yields.
struct work_assignment {
  int exponent;                   // the largest plain number on the line
  int fft_length;                 // from a field with K or M; 0 when the line gives none
  char assignment_id[QM_TEXT];    // the ID field as written; empty when there is none
};

// Status of reading one line.
constexpr int QM_LINE_OK = 0;         // an assignment was read
constexpr int QM_LINE_EOF = 1;        // end of file, no line read
constexpr int QM_LINE_TOO_LONG = 2;   // more than 190 characters before the line feed
constexpr int QM_LINE_NOT_TEST = 3;   // does not begin with "Test=" or "DoubleCheck="
constexpr int QM_LINE_FORMAT = 4;     // fields that cannot be read as their kind requires
constexpr int QM_LINE_DATA = 5;       // numbers out of range
constexpr int QM_LINE_BLANK = 6;      // empty or white space only
constexpr int QM_LINE_COMMENT = 7;    // begins with "#", "//" or "\\"

// 1 when n is prime, else 0 (trial division).
int isprime(unsigned n);

// 1 when the pair may be tested; 0 for an exponent below 7500 or a length that is not a
// multiple of 1024; -1 for a composite exponent. The reason goes to standard error.
int valid_assignment(int exponent, int fft_length);

// Reads exactly one line of `f` into `assignment` and returns its status (above). `line`
// (QM_TEXT bytes) receives the line as read, at most 191 characters, without its line
// feed; a longer line is left in the file piece by piece. `*rest`, when `rest` is given,
// points into `line` where reading stopped.
int parse_worktodo_line(FILE* f, work_assignment* assignment, char* line, char** rest);

// First valid assignment of the work file at `path`: 0 found, 1 the file cannot be
// opened, 2 no valid assignment. On 0 stores the exponent, the FFT length only when the
// line gives one, and the ID (QM_TEXT bytes) when `assignment_id` is given. Lines it
// skips are warned about and stay in the file.
int get_next_assignment(const char* path, int* exponent, int* fft_length, char* assignment_id);

// Whether the work file at `path` has an assignment line for `exponent`; true also when
// the file cannot be read, so that a caller in doubt keeps what the test may need.
bool holds_assignment(const char* path, int exponent);

// Removes the first assignment line for `exponent`, with the comment and blank lines that
// belong to it (those directly above it, back to the nearest assignment line; with none
// above it, those after the first blank line; lines that could not be read always stay),
// by writing "__worktodo__.tmp" in its folder completely and renaming it over the work
// file, so that the work file is at every moment either the old or the new one.
// 0 removed; 3 the work file cannot be opened; 4 the temporary file cannot be created
// or written, or a quit request (g_qu) ended the wait for its lock (errno EINTR, said
// nowhere); 5 no line for this exponent (the work file stays as it was); 6 the
// temporary file cannot be moved to the work file's name (the work file stays as it was);
// 7 the work file changed at every one of ten copies (it stays as it was).
int clear_assignment(const char* path, int exponent);

// Removes the lock of the temporary file beside the work file at `path` when its maker
// (a process of this host) no longer holds it: what a kill between the rewrite's rename
// and the lock's release leaves, which no later run waits for once the queue is empty.
void remove_stale_rewrite_lock(const char* path);
