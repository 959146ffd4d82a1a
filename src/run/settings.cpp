#include "run/settings.h"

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
int g_output_interval = 0;
int g_output_code[50] = {};
char g_output_string[QM_TEXT] = "";
char g_output_header[QM_TEXT] = "";
char g_RESULTSFILE[QM_TEXT] = "";
char g_input_file[QM_TEXT] = "";
char g_AID[QM_TEXT] = "";
char g_folder[QM_TEXT] = "";
char g_INIFILE[QM_TEXT] = "Quillmont.ini";
char program[20] = "Quillmont v2.06beta";
int g_lbi = 0;
int g_ubi = 256;

volatile std::sig_atomic_t g_qu = 0;
