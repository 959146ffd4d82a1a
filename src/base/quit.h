// The quit request: SIGINT, SIGTERM or SIGHUP (a closed terminal) while a test runs.
#pragma once

// Signal handler for SIGTERM, SIGINT and SIGHUP, installed by the test driver. Sets g_qu
// to 1 and writes "\tSIGINT", "\tSIGTERM", "\tSIGHUP" or "\tUnknown signal", then
// " caught, writing checkpoint." (no line end) to standard output with write(2) only, so
// it is safe inside a signal handler. Nothing else: the driver sees the flag and saves its state.
void SetQuitting(int signal);
