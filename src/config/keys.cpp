#include "config/keys.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/settings.h"
#include "config/ini.h"
#include "core/fft_lengths.h"
#include "device/device.h"
#include "residue/progress.h"

namespace {

// The value without its trailing decimal zeros: 2 for 20000, 15 for 150. v != 0.
int leading_factor(int v) {
  while (v % 10 == 0) v /= 10;
  return v;
}

// 1, 2, 5, 10, 20, 50, ... upwards; other values double. A value below 1 has no
// leading factor and becomes 1; a step past the largest int leaves the value.
int step_up(int v) {
  if (v < 1) return 1;
  const long long next = leading_factor(v) == 2 ? static_cast<long long>(v * 2.5) : 2LL * v;
  return next > INT_MAX ? v : static_cast<int>(next);
}

// ..., 50, 20, 10, 5, 2, 1 downwards, stopping at 1; other values halve.
int step_down(int v) {
  if (v < 1) return 1;
  if (leading_factor(v) == 5) return static_cast<int>(v / 2.5);
  return v > 1 ? v / 2 : 1;
}

// Length at `index` of the table, 0 for an index outside it.
int fft_at(int index) { return index >= 0 && index < g_fft_count ? g_ffts[index] : 0; }

// Threads a block of kernel i (0 square, 1 splice) can take: the device's limit and the
// kernel's own, as check_threads applies them.
int thread_limit(int i) { return std::min(g_dev.maxThreadsPerBlock, g_kernel_threads[i]); }

int fft_index_within_table(int index) {
  return std::clamp(index, 0, std::max(g_fft_count - 1, 0));
}

void list_settings() {
  std::printf("  -- fft count                      %d\n", g_fft_count);
  std::printf("  -- current fft                    %dK\n", fft_at(g_fftlen) / 1024);
  std::printf("  -- smallest fft for this exponent %dK\n", fft_at(g_lbi) / 1024);
  std::printf("  -- largest fft for this exponent  %dK\n", fft_at(g_ubi) / 1024);
  std::printf("  -- square threads                 %d\n", g_thr[0]);
  std::printf("  -- splice threads                 %d\n", g_thr[1]);
  std::printf("  -- checkpoint interval            %d\n", g_cpi);
  std::printf("  -- report interval                %d\n", g_ri);
  std::printf("  -- error check interval           %d\n", g_ei);
  std::printf("  -- error reset percent            %d\n", g_er);
  std::printf("  -- error limit                    %d\n", g_el);
  std::printf("  -- polite flag                    %d\n", g_pf);
  std::printf("  -- polite value                   %d\n", g_po);
  std::printf("  -- sleep flag                     %d\n", g_sl);
  std::printf("  -- sleep value                    %d\n", g_sv);
  std::printf("  -- 64 bit carry flag              %d\n", g_bc);
  std::printf("  -- save all checkpoints flag      %d\n", g_sf);
  std::printf("  -- device number                  %d\n", g_dn);
  std::printf("  -- savefile folder                %s\n", g_folder);
  std::printf("  -- ini file                       %s\n", g_INIFILE);
  std::printf("  -- input file                     %s\n", g_input_file);
  std::printf("  -- results file                   %s\n", g_RESULTSFILE);
}

// Drops what has been typed but not yet handled, in the stream's buffer and, on a
// terminal, in the terminal's.
void discard_pending_input() {
  __fpurge(stdin);
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace

int _kbhit() {
  // A test run in the background of its terminal's shell would be stopped (SIGTTOU,
  // SIGTTIN) by the first poll, and would take keys typed for the foreground: the keys
  // are the foreground's only. A terminal that is not the controlling one has no
  // foreground (-1).
  if (const pid_t foreground = tcgetpgrp(STDIN_FILENO);
      foreground != -1 && foreground != getpgrp())
    return 0;
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  const int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags != -1) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

  const int c = std::getchar();

  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (flags != -1) fcntl(STDIN_FILENO, F_SETFL, flags);
  if (c == EOF) {
    // Nothing pending (or end of file): clear the flags so that the next poll reads again.
    std::clearerr(stdin);
    return 0;
  }
  std::ungetc(c, stdin);
  return 1;
}

int interact(int n) {
  const int c = std::getchar();
  int result = QM_KEY_NONE;
  if (c == EOF)
    std::clearerr(stdin);
  else
    result = interact_key(c, n);
  if (result == QM_KEY_NONE) discard_pending_input();
  std::fflush(stdout);
  return result;
}

int interact_key(int key, int n) {
  switch (key) {
    case 'W':
      if (g_thr[0] > 0 && 2 * g_thr[0] <= thread_limit(0) && n % (8 * g_thr[0]) == 0)
        g_thr[0] *= 2;
      std::printf(" -- square threads increased to %d\n", g_thr[0]);
      return QM_KEY_NONE;
    case 'w':
      if (g_thr[0] > 32 && n / (2 * g_thr[0]) <= g_dev.maxGridSize[0]) g_thr[0] /= 2;
      std::printf(" -- square threads decreased to %d\n", g_thr[0]);
      return QM_KEY_NONE;
    case 'E':
      if (g_thr[1] > 0 && 2 * g_thr[1] <= thread_limit(1)) g_thr[1] *= 2;
      std::printf(" -- splice threads increased to %d\n", g_thr[1]);
      return QM_KEY_NONE;
    case 'e':
      if (g_thr[1] > 32) g_thr[1] /= 2;
      std::printf(" -- splice threads decreased to %d\n", g_thr[1]);
      return QM_KEY_NONE;
    case 'F':
      std::printf(" -- Increasing fft length.\n");
      g_fftlen = fft_index_within_table(g_fftlen + 1);
      return QM_KEY_FFT;
    case 'f':
      std::printf(" -- Decreasing fft length.\n");
      g_fftlen = fft_index_within_table(g_fftlen - 1);
      return QM_KEY_FFT;
    case 'I':
      if (g_el <= 46) {
        ++g_el;
        std::printf(" -- error_limit increased to %d\n", g_el);
      } else {
        std::printf(" -- error_limit is already 47. Larger values are not allowed.\n");
      }
      return QM_KEY_ERROR;
    case 'i':
      if (g_el > 20) {
        --g_el;
        std::printf(" -- error_limit decreased to %d.\n", g_el);
      } else {
        std::printf(" -- error_limit is already 20. Smaller values are not allowed.\n");
      }
      return QM_KEY_ERROR;
    case 'R':
      if (g_er <= 99) g_er = g_er + 5 > 100 ? 100 : g_er + 5;  // never above 100, see ini.cpp
      std::printf(" -- error_reset increased to %d\n", g_er);
      return QM_KEY_NONE;
    case 'r':
      if (g_er > 0) g_er -= 5;
      std::printf(" -- error_reset decreased to %d\n", g_er);
      return QM_KEY_NONE;
    case 'T':
      g_cpi = step_up(g_cpi);
      std::printf(" -- checkpoint_iter increased to %d\n", g_cpi);
      return QM_KEY_NONE;
    case 't':
      g_cpi = step_down(g_cpi);
      std::printf(" -- checkpoint_iter decreased to %d\n", g_cpi);
      return QM_KEY_NONE;
    case 'Y':
      g_ri = step_up(g_ri);
      std::printf(" -- report_iter increased to %d\n", g_ri);
      return QM_KEY_NONE;
    case 'y':
      g_ri = step_down(g_ri);
      std::printf(" -- report_iter decreased to %d\n", g_ri);
      return QM_KEY_NONE;
    case 'U':
      g_ei = step_up(g_ei);
      std::printf(" -- error_iter increased to %d\n", g_ei);
      return QM_KEY_ERROR;
    case 'u':
      g_ei = step_down(g_ei);
      std::printf(" -- error_iter decreased to %d\n", g_ei);
      return QM_KEY_ERROR;
    case 'Q':
      g_sv = step_up(g_sv);
      std::printf(" -- sleep value increased to %d\n", g_sv);
      return QM_KEY_NONE;
    case 'q':
      g_sv = step_down(g_sv);
      std::printf(" -- sleep value decreased to %d\n", g_sv);
      return QM_KEY_NONE;
    case 'O':
      if (g_po == 100) {
        g_po = 1;
        std::printf(" -- polite interval cycled back to %d\n", g_po);
      } else {
        g_po = step_up(g_po);
        std::printf(" -- polite interval increased to %d\n", g_po);
      }
      return QM_KEY_NONE;
    case 'o':
      // 1 cycles to 100, so the step needs no floor here.
      if (g_po == 1) {
        g_po = 100;
        std::printf(" -- polite interval cycled back to %d\n", g_po);
      } else {
        g_po = step_down(g_po);
        std::printf(" -- polite interval decreased to %d\n", g_po);
      }
      return QM_KEY_NONE;
    case 'p':
      g_pf ^= 1;
      std::printf(" -- polite = %d\n", g_pf * g_po);
      return QM_KEY_NONE;
    case 'x':
      g_sl ^= 1;
      std::printf(" -- sleep = %d\n", g_sl * g_sv);
      return QM_KEY_NONE;
    case 'b':
      std::printf(g_bc == 1 ? " -- Using 32 bit rcb and splice kernels.\n"
                            : " -- Using 64 bit rcb and splice kernels.\n");
      g_bc ^= 1;
      return QM_KEY_NONE;
    case 's':
      std::printf(g_sf == 1 ? " -- disabling -s.\n" : " -- enabling -s.\n");
      g_sf ^= 1;
      return QM_KEY_NONE;
    case 'm':
      IniGetStr(g_INIFILE, "OutputString", g_output_string, "0");
      IniGetStr(g_INIFILE, "OutputHeader", g_output_header, "0");
      IniGetInt(g_INIFILE, "OutputHInterval", &g_output_interval, 0);
      if (g_output_interval < 0) g_output_interval = 0;  // as at start-up: the built-in line
      encode_output_options();
      std::printf(" -- refreshing output format options.\n");
      return QM_KEY_NONE;
    case 'n':
      std::printf(" -- resetting timer.\n");
      return QM_KEY_TIMER;
    case 'z':
      list_settings();
      return QM_KEY_NONE;
    default:
      return QM_KEY_NONE;
  }
}
