/*
 * Holds the storage of the run settings and the routine that marks them as not given. It must run
 * before the command line and INI file are read, since those later steps fill only what is still
 * unset.
 */
#include "base/settings.h"

#include <initializer_list>

// Values as stored in the program image; main puts most of them into the unset state.
int g_cpi = 0;
int g_ri = 0;
int g_ei = 0;
int g_el = 0;
int g_er = 85;
int g_thr[2] = {256, 128};
int g_th = 0;
int g_bc = 0;
int g_pf = 0;
int g_po = 0;
int g_sl = 0;
int g_sv = 0;
int g_dn = 0;
int g_df = 0;
int g_ro = 0;
int g_ki = 0;
int g_sf = 0;
int g_fftlen = 0;
int g_rt = 0;
int g_ji = 0;
int g_output_interval = 0;
int g_output_code[50] = {};
char g_output_string[QM_TEXT] = "";
char g_output_header[QM_TEXT] = "";
char g_RESULTSFILE[QM_TEXT] = "";
char g_JSONFILE[QM_TEXT] = "";
char g_input_file[QM_TEXT] = "";
char g_AID[QM_TEXT] = "";
char g_folder[QM_TEXT] = "";
char g_INIFILE[QM_TEXT] = "Quillmont.ini";
char program[20] = "Quillmont v2.06beta";
int g_lbi = 0;
int g_ubi = 256;

// A signal handler may write this type safely while the main code polls it.
volatile std::sig_atomic_t g_qu = 0;

void unset_settings() {
  // g_thr[1] is left out because later fallbacks fill only g_thr[0]; without a usable Threads
  // value it stays 128.
  for (int* v : {&g_sv, &g_sl, &g_pf, &g_fftlen, &g_thr[0], &g_er, &g_ri, &g_cpi, &g_dn, &g_el,
                 &g_rt, &g_bc, &g_ei, &g_th, &g_ro, &g_ki, &g_df, &g_sf, &g_po,
                 &g_output_interval, &g_ji})
    *v = -1;
  for (char* s : {g_folder, g_output_header, g_output_string, g_JSONFILE})
    s[0] = static_cast<char>(0xFF);
  for (char* s : {g_RESULTSFILE, g_input_file, g_AID}) s[0] = '\0';
}
