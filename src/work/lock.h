// Lock files that guard files shared between instances: "<name>.lck", created exclusively
// and holding the line "<pid> <hostname>\n" of the process that made it.
#pragma once

#include <sys/types.h>

#include <cstdio>

// One data file held under its lock by this process.
struct locked_file {
  int lock_fd;         // -1 when the lock file could not be created (nothing of ours to remove)
  FILE* data_file;
  char lock_name[256];
  pid_t owner;         // the process that took the entry; a forked child is not it
};

extern locked_file locked_files[3];
extern unsigned num_locked_files;  // entries 0 .. count-1 are in use, in the order taken

// Opens `path` with the C library's `mode` once its lock is held; null on failure.
// Waits, without a time limit, while another process holds the lock, except that a
// lock made on this host by a process that no longer holds it (ended; its id may belong
// to another process since) is removed (with a message),
// and a quit request (g_qu) ends the wait: null with errno EINTR, nothing taken.
// The locks still held at exit are released then.
FILE* fopen_and_lock(const char* path, const char* mode);
// Closes a stream from fopen_and_lock and releases its lock: fclose's result, -1 for null.
int unlock_and_fclose(FILE* f);
// Removes the lock of `path` when a process of this host made it and no longer holds it,
// as fopen_and_lock does before it waits (with its message): for a lock that a kill left
// where no later run would ever wait for it. 1 when removed, 0 when there is none or it
// stays, -1 when it could not be removed.
int remove_lock_of_dead_maker(const char* path);
