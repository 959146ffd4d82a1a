// The thread counts of the squaring step for a length: the thread file and the limits.
#pragma once

// Settles g_thr for length n from the thread file and the device limits, correcting
// counts the launch shapes cannot use. Ends the process with status 2 for a length the
// device cannot run. Prints the counts it settled on. Returns 0, or 1 when a quit request
// ended the wait for the thread file's lock (nothing settled or printed then).
int init_threads(int n);
// The same without the closing line, for the tools that launch the squaring kernel.
int check_threads(int n);
