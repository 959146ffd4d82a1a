// The Jacobi check of a stored Lucas-Lehmer state: for s_0 = 4, s_(k+1) = s_k^2 - 2 mod
// M(q), the symbol (s_k - 2 | M(q)) is -1 for every k >= 1, prime or not. A checkpoint
// record holds x = s * 2^offset, and (2 | M(q)) = 1, so (x - 2^(offset+1) | M(q)) is the
// same symbol. A random error makes it +1 with probability about 1/2, and every state
// computed from a wrong one keeps the wrong symbol.
#pragma once

#include <future>

// Whether the state a checkpoint record of q holds may be trusted: its symbol is -1, or
// it holds no state to check yet (next iteration below 2). A symbol of 0 (x - 2^(offset+1)
// shares a factor with M(q), as the illegal residue 2 does) fails.
bool jacobi_passes(const unsigned* record, int q);

// The check of a copy of the record (checkpoint_words(q) words) on a host thread of its
// own, which owns the copy and is never joined: nothing waits for it that does not ask
// for its result. The check takes seconds at 77 million bits, minutes at the longest lengths.
std::future<bool> jacobi_check_apart(const unsigned* record, int q);

// Waits for a check from jacobi_check_apart while no quit request (g_qu) comes: 1 when it
// passed, 0 when it failed, -1 when a quit came first (the check is left to itself).
int wait_unless_quit(std::future<bool>& check);

// jacobi_passes on a thread apart, waited for unless a quit comes: as wait_unless_quit.
int jacobi_passes_unless_quit(const unsigned* record, int q);
