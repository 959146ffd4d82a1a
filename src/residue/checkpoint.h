// Checkpoint records and their files: primary "c<q>", backup "t<q>", the last state that
// passed the Jacobi check "v<q>" (which the rotation never touches), and the saved copies
// in the save folder.
//
// A record for exponent q holds B = (q + 31) / 32 words of packed residue and ten words
// of state (words B ... B + 9, below). On disk it is exactly these B + 10 words,
// little-endian, whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>

// Offsets of the state words after the B residue words.
enum checkpoint_word : int {
  CP_Q = 0,           // exponent
  CP_N = 1,           // FFT length of the digits (0: fresh)
  CP_NEXT = 2,        // next iteration to perform (1: fresh)
  CP_OFFSET = 3,      // shift offset (0xFFFFFFFF: none chosen yet)
  CP_TOTAL = 4,       // total time, microseconds >> 15
  CP_BASE_TIME = 5,   // timing base time, microseconds >> 15
  CP_BASE_ITER = 6,   // timing base iteration
  CP_RESERVED = 7,
  CP_MAGIC = 8,       // written as 0, not checked
  CP_CRC = 9,         // checksum of the file's bytes before this word
  CP_STATE_WORDS = 10,
};

// B, the residue words of a record for q (0 for q < 1).
int checkpoint_residue_words(int q);
// B + 10.
int checkpoint_words(int q);

// CRC-32, polynomial 0x04C11DB7, initial 0, most significant bit first, no reflection,
// no final XOR: "123456789" -> 0x89A1897F.
uint32_t checkpoint_crc(const unsigned char* bytes, size_t count);

// The newest valid record of q: the primary, else the backup, else the verified file,
// else a fresh record (next iteration 1, offset -1, FFT length 0, residue words for the
// caller to fill). Valid: complete, its CRC holds, a record of q whose FFT length is 0 or
// a positive multiple of 1024, next iteration 1 ... q - 1 and offset 0 ... q - 1 or
// 0xFFFFFFFF, and, unless the Jacobi check is off (g_ji == 0), its state passes that
// check. Never fails; in self-test mode (g_rt >= 0) no file is read. Release it with
// free().
unsigned* read_checkpoint(int q);

// Makes `record` (checkpoint_words(q) words) the fresh record of q that read_checkpoint
// gives when no file holds a valid one.
void fresh_record(unsigned* record, int q);

// Stores the state words B + 2 ... B + 6 (times in units of 2^15 microseconds).
void set_checkpoint_data(unsigned* record, int q, int next_iteration, int offset,
                         uint64_t total, uint64_t base_time, unsigned base_iteration);

// Rotates primary to backup, when the primary is a valid record, and writes the record as
// the new primary (sets words B + 8 and B + 9 in the record); a damaged primary is
// replaced and the backup kept. With g_sf > 0 also writes a copy to
// "<g_folder>/s<q>.<iteration>.<residue in hex>", creating the folder on first use.
void write_checkpoint(unsigned* record, int q, uint64_t residue);

// Writes the record as "v<q>", the state a failed Jacobi check goes back to, through
// "v<q>.new" and a rename (sets words B + 8 and B + 9). False when it could not be written
// (reported); the previous file then stays.
bool write_verified_checkpoint(unsigned* record, int q);

// Deletes the checkpoint files of every composite test in the working directory whose
// primary holds its last state (next iteration q - 1), whose record the results file
// g_RESULTSFILE holds and whose assignment the work file at `work_file` no longer has:
// what a crash between the work file's rewrite and rm_checkpoint leaves behind. Says so
// for each.
void remove_finished_checkpoints(const char* work_file);

// Whether any checkpoint file of q (primary, backup, verified) exists.
bool has_checkpoint_files(int q);

// Deletes the primary, the backup, the verified file of q and their ".new" files;
// missing files are ignored.
void rm_checkpoint(int q);
