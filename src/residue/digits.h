// Conversions between digit vectors, packed residues and 64-bit residues. Host memory
// only; digits may arrive as the device leaves them (not strictly balanced).
#pragma once

#include <cstdint>
#include <cstdio>

int size(int i);  // 1 when digit i is big (reads g_size1)
void unpack_bits(int* x, const unsigned* packed, int q, int n);
void balance_digits(int* x, int q, int n);
int standardize_digits(int* x, int q, int n);
void pack_bits(const int* x, unsigned* packed, int q, int n);
uint64_t find_residue(const int* x, int q, int n, int offset);
uint64_t check_illegal_residue(const int* x, int q, int n, int offset);
// Whether the digits stand for 0 modulo 2^q - 1, all of them, not only the 64 bits a
// residue shows: the test of a prime.
bool is_zero_residue(const int* x, int q, int n);
void printbits(uint64_t residue, int q, int n, int offset, FILE* results, int with_offset);
