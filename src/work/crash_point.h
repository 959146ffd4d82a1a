// Test seam for crashes at the moments that matter for durability: the host build ends the
// process with SIGKILL at the point named by QM_FAULT="die=NAME" (the first time it is
// reached), as a power cut or kill -9 would. Names: "record" (the result record is stored,
// the work file not yet rewritten), "json" (the text record is stored, the JSON record not
// yet), "workfile" (the new work file is written, not yet renamed), "rotation" (the old
// primary is the backup, the new primary not yet renamed), "cleared" (the work file is
// rewritten, the finished test's checkpoints not yet removed), "copied" (the work file is
// copied without the finished line, the copy not yet checked against it). With
// QM_FAULT="stall=NAME" the process waits 2 s there the first time instead, so that a test
// can change a file meanwhile. Does nothing otherwise, and nothing at all in the GPU build.
#pragma once

void crash_point(const char* name);
