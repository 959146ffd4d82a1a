// Process-wide run settings. Every subsystem reads and writes them directly.
// Integers are unset while below 0; g_folder, g_output_header, g_output_string and
// g_JSONFILE are unset while their first byte has the top bit set; g_input_file, g_RESULTSFILE and
// g_AID while empty. A source fills a setting only while it is unset: command line,
// then INI file, then the built-in fallbacks.
#pragma once

#include <csignal>

constexpr int QM_TEXT = 192;  // bytes of every text setting: at most 191 characters

extern int g_cpi;  // checkpoint interval
extern int g_ri;   // report interval
extern int g_ei;   // error-check interval
extern int g_el;   // round-off error limit in hundredths
extern int g_er;   // error reset percentage
extern int g_thr[2];  // threads per block: [0] square, [1] splice
extern int g_th;   // 0 when "-threads" was given, else -1
extern int g_bc;   // non-zero: 64-bit carry kernels
extern int g_pf;   // polite flag
extern int g_po;   // polite interval
extern int g_sl;   // sleep flag (kept and toggled only)
extern int g_sv;   // sleep value (kept and stepped only)
extern int g_dn;   // device number
extern int g_df;   // print device information
extern int g_ro;   // round-off test before a fresh test (-1 counts as on)
extern int g_ki;   // poll the keyboard
extern int g_sf;   // keep every checkpoint in the save folder
extern int g_fftlen;  // requested length before a test, index into g_ffts during one
extern int g_rt;   // >= 0: residue self-test argument
extern int g_ji;   // iterations between Jacobi checks, a multiple of g_cpi; 0: no check
extern int g_output_interval;
extern int g_output_code[50];
extern char g_output_string[QM_TEXT];
extern char g_output_header[QM_TEXT];
extern char g_RESULTSFILE[QM_TEXT];
extern char g_JSONFILE[QM_TEXT];  // JSON results file as opened; empty: no JSON records
extern char g_input_file[QM_TEXT];
extern char g_AID[QM_TEXT];
extern char g_folder[QM_TEXT];
extern char g_INIFILE[QM_TEXT];
extern char program[20];
extern int g_lbi;  // lowest admissible index into g_ffts for the current exponent
extern int g_ubi;  // highest admissible index

// Set from the signal handler, polled by the driver and the work-file loop.
extern volatile std::sig_atomic_t g_qu;

// True while a text setting with a marker byte has not been given. The marker is the
// byte 0xFF, which no UTF-8 text begins with, so a name such as "\xC3\x9Cber" counts as
// given.
inline bool text_unset(const char* s) { return static_cast<unsigned char>(s[0]) == 0xFF; }

// Puts every setting that a later source may fill into its unset state: integers -1
// (g_thr[1] keeps its value), g_folder, g_output_header, g_output_string and g_JSONFILE
// marked with 0xFF, g_RESULTSFILE, g_input_file and g_AID empty.
void unset_settings();
