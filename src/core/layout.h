// The digit layout for the weighted transform, every device array, device constant and
// table the squaring step uses, their set-up and their tear-down.
#pragma once

#include <cstdint>
#include <vector>

#include "core/accel.h"

extern double* g_x;        // n: weighted digits, or n/2 complex points during a step
extern double* g_ct;       // n/4: 0.5*cos(2*pi*i/n)
extern double* g_ttp;      // 64 + n/16: a_i, b_i, then c_k, d_k
extern double* g_ttp2;     // n/32: block weight pyramid
extern double* g_ttp1;     // into g_ttp2: one signed weight per carry block
extern unsigned* g_s;      // n/16: size and overflow words per digit group
extern int* g_xint;        // n: integer digits
extern int* g_data;        // n/64: first two digits of each carry block
extern int* g_carry;       // n/128: carries between carry blocks
extern long long* g_carryl;  // n/128: the same, 64-bit
extern float* g_err;       // largest recorded round-off error
extern cufftHandle g_plan;
extern unsigned* g_size1;  // host: n/32 size words

void alloc_gpu_mem(int n);
void write_gpu_data(int q, int n);
// A fresh test's offset, 0 ... q - 1, from the C library's rand(), newly seeded at each
// call, so that tests started at once get offsets of their own.
int pick_offset(int q);
// With *offset == -1 (a fresh record) sets *offset to pick_offset(q) and places the start
// value; then uploads the digits and weights them.
void init_x(int* x_int, unsigned* record, int q, int n, int* offset);
void free_host(int* x_int);
void free_gpu(int destroy_plan);
void close_lucas(int* x_int);

// log2 of the carry block length L for length n: 1024 digits above 98303, 512 above 49151,
// 256 above 10239, else 128.
constexpr int carry_block_log2(int n) {
  return n > 98303 ? 10 : n > 49151 ? 9 : n > 10239 ? 8 : 7;
}

// The host side of the tables write_gpu_data uploads, for (q, n), n a multiple of 1024.
struct qm_tables {
  std::vector<double> ct;    // n/4; entry 0 is 0 and never read
  std::vector<double> ttp;   // 64 + n/16
  std::vector<unsigned> s;   // n/16: size word, overflow word per group
  std::vector<double> ttp2;  // n/32: block weight pyramid
  int ttp1;                  // index into ttp2 of the level with one entry per carry block
  double ttpinc[2];
  int qn;
};
void build_tables(int q, int n, qm_tables& t);
// The two parts of build_tables: the cosines (ct) depend on n only, the rest on (q, n).
void build_cosines(int n, std::vector<double>& ct);
void build_weights(int q, int n, qm_tables& t);

// The digit J = floor(c*n/q) and the bit s = c - ceil(J*q/n) within it that bit position
// c (0 <= c < q) falls in, exact for every length (64-bit integers).
void bit_position(int q, int n, int c, int* J, int* s);

// The start value 4, shifted by offset (0 <= offset < q): all digits 0 but one bit. When
// record is given, its packed words get the same value and it takes q and n.
void place_start_value(int* x_int, unsigned* record, int q, int n, int offset);
