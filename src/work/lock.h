// Lock files that guard files shared between instances: "<name>.lck", created exclusively.
#pragma once

#include <cstdio>

// Opens `path` with the C library's `mode` once its lock is held; null on failure.
FILE* fopen_and_lock(const char* path, const char* mode);
// Closes a stream from fopen_and_lock and releases its lock: fclose's result, -1 for null.
int unlock_and_fclose(FILE* f);
