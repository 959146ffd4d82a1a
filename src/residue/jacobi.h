// The Jacobi check of a stored Lucas-Lehmer state: for s_0 = 4, s_(k+1) = s_k^2 - 2 mod
// M(q), the symbol (s_k - 2 | M(q)) is -1 for every k >= 1, prime or not. A checkpoint
// record holds x = s * 2^offset, and (2 | M(q)) = 1, so (x - 2^(offset+1) | M(q)) is the
// same symbol. A random error makes it +1 with probability about 1/2, and every state
// computed from a wrong one keeps the wrong symbol.
#pragma once

// Whether the state a checkpoint record of q holds may be trusted: its symbol is -1, or
// it holds no state to check yet (next iteration below 2). A symbol of 0 (x - 2^(offset+1)
// shares a factor with M(q), as the illegal residue 2 does) fails.
bool jacobi_passes(const unsigned* record, int q);
