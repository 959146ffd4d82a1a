// Writes that must survive a crash or a power cut: results, checkpoints, the rewritten
// work file. Data reach the disk before a rename makes them current, and the rename itself
// reaches it before the program goes on.
#pragma once

#include <cstdio>
#include <string>

// fflush, fsync and fclose of f; false when any of them failed (f is closed either way).
bool close_durably(std::FILE* f);

// The folder that holds `path`: "." for a bare name, "/" for a name in the root.
std::string folder_of(const char* path);

// fsyncs the folder that holds `path` (the working directory for a bare name), so that a
// new name or a rename in it is on disk; false when it could not.
bool sync_folder(const char* path);

// Appends `lines` (whole lines) to the stream f, opened for appending, flushed, and with
// `durable` on the disk: 0 then, else the errno of the call that failed. A part written
// (a full disk) is cut off again, so that the file never holds half a line, nor the next
// one glued to it; a last line without its line end (written by hand, say) gets one
// first, where f can be read.
int append_whole(std::FILE* f, const std::string& lines, bool durable);
