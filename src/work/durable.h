// Writes that must survive a crash or a power cut: results, checkpoints, the rewritten
// work file. Data reach the disk before a rename makes them current, and the rename itself
// reaches it before the program goes on.
#pragma once

#include <cstdio>

// fflush, fsync and fclose of f; false when any of them failed (f is closed either way).
bool close_durably(std::FILE* f);

// fsyncs the folder that holds `path` (the working directory for a bare name), so that a
// new name or a rename in it is on disk; false when it could not.
bool sync_folder(const char* path);
