// The INI file: key lookups, the interval rounding and the completion of the settings.
//
// A line sets a key only when it starts in its first column with the key spelled exactly,
// followed at once by "=". Lines are read in pieces of at most 190 characters (line feed
// included); each piece counts as a line. For every key the file is scanned from the top
// and the first matching line whose value can be read decides.
#pragma once

// 0 when path is null or empty or cannot be opened for reading, else 1.
int file_exists(const char* path);

// 1 and *value set when a line gave a decimal integer; else 0 and *value = dflt.
int IniGetInt(const char* path, const char* key, int* value, int dflt);
// 1 when a line gave two integers separated by blanks (both stored); else 0, *first =
// dflt and *second unchanged.
int IniGetInt2(const char* path, const char* key, int* first, int* second, int dflt);
// 1 when a line gave a non-empty text (everything after "=" without the line end, at most
// 191 characters; a longer one is refused with a warning on standard error and the scan
// goes on); else 0 and dflt copied into dest. dest holds 192 bytes.
int IniGetStr(const char* path, const char* key, char* dest, const char* dflt);

// v rounded to the nearest k*10^m with k = 1, 2 or 5 (3 -> 2, 4 -> 5, 8 -> 10, 15 -> 20);
// 0 for v <= 0.
int check_interval(int v);

// Completes the settings after parse_args: INI keys for what is still unset, then the
// fallbacks, the replacement of unusable intervals, the k*10^m rounding of g_cpi, g_ri,
// g_ei and g_sv, g_ji rounded up to a multiple of g_cpi, the clamp of g_el to 1..47, and
// the encoding of the report format. A JSON file name without '/' is put in the folder
// of g_RESULTSFILE.
void process_options();
