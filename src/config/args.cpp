#include "config/args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "config/decimal.h"
#include "core/fft_lengths.h"

namespace {

constexpr const char* usage_text[] = {
    "$ Quillmont -h|-v\n\n",
    "$ Quillmont [-d device_number] [-info] [-i inifile] [-threads t1 t2] [-c checkpoint_iteration] [-f fft_length] [-s folder] [-polite iteration] [-k] exponent|input_filename\n\n",
    "$ Quillmont [-d device_number] [-info] [-i inifile] [-threads t1 t2] -r [0|1]\n\n",
    "$ Quillmont [-d device_number] -cufftbench start end passes (see quillmont.ini)\n\n",
    "$ Quillmont [-d device_number] -threadbench start end passes mode (see quillmont.ini)\n\n",
    "$ Quillmont [-d device_number] -memtest size passes (see quillmont.ini)\n\n",
    "                       -h          print this help message\n",
    "                       -v          print version number\n",
    "                       -info       print device information\n",
    "                       -i          set .ini file name (default = \"Quillmont.ini\")\n",
    "                       -threads    set threads numbers (eg -threads 256 128)\n",
    "                       -f          set fft length (if round off error then exit)\n",
    "                       -s          save all checkpoint files\n",
    "                       -polite     GPU is polite every n iterations (default -polite 0) (-polite 0 = GPU aggressive)\n",
    "                       -r          exec residue test.\n",
    "                       -k          enable keys (see Quillmont.ini for details.)\n\n",
};

[[noreturn]] void stop(const char* message) {
  std::fputs(message, stderr);
  std::exit(2);
}

[[noreturn]] void refuse(const char* option) {
  std::fprintf(stderr, "can't parse %s option\n\n", option);
  std::exit(2);
}

// The arguments of one pass over the command line, with the option being handled.
struct cursor {
  int argc;
  char** argv;
  int i;  // index of the current option

  // True when `count` value arguments follow and none of them begins with "-".
  bool has_values(int count) const {
    if (i + count >= argc) return false;
    for (int k = 1; k <= count; ++k)
      if (argv[i + k][0] == '-') return false;
    return true;
  }
  const char* value(int k) const { return argv[i + k]; }
};

// A numeric option value; a number beyond 32 bits would be stored as some other number.
int number_or_refuse(const char* text, const char* option) {
  int v = 0;
  if (read_decimal(text, &v) == decimal_out_of_range) refuse(option);
  return v;
}

// Text settings hold at most QM_TEXT - 1 characters; a longer name is refused whole.
void store_name(char* dest, const char* name, const char* too_long) {
  if (std::strlen(name) >= static_cast<size_t>(QM_TEXT)) stop(too_long);
  std::strcpy(dest, name);
}

}  // namespace

// Examples:
//   quillmont -d 1 -c 20000 86243          device 1, checkpoints every 20000, exponent 86243
//   quillmont -r -k                        self-test 0 with the keys on
//   quillmont -threadbench 1024 8192 5 0   thread benchmark, mode 0
//   quillmont mywork.txt                   the work file mywork.txt
void parse_args(int argc, char** argv, int* exponent, int* first, int* second, int* third,
                int* fourth) {
  cursor c{argc, argv, 1};
  while (c.i < argc) {
    const char* a = argv[c.i];
    int consumed = 0;
    if (std::strcmp(a, "-h") == 0) {
      for (const char* line : usage_text) std::fputs(line, stderr);
      std::exit(2);
    } else if (std::strcmp(a, "-v") == 0) {
      std::printf("%s\n\n", program);
      std::exit(2);
    } else if (std::strcmp(a, "-polite") == 0) {
      if (!c.has_values(1)) refuse("-polite");
      const int n = number_or_refuse(c.value(1), "-polite");
      if (n != 0) {
        g_po = n;
        g_pf = 1;
      } else {
        g_pf = 0;
        g_po = 100;
      }
      consumed = 1;
    } else if (std::strcmp(a, "-r") == 0) {
      if (c.has_values(1)) {
        g_rt = number_or_refuse(c.value(1), "-r");
        consumed = 1;
      } else {
        g_rt = 0;
      }
    } else if (std::strcmp(a, "-k") == 0) {
      g_ki = 1;
    } else if (std::strcmp(a, "-d") == 0) {
      if (!c.has_values(1)) refuse("-d");
      g_dn = number_or_refuse(c.value(1), "-d");
      consumed = 1;
    } else if (std::strcmp(a, "-i") == 0) {
      if (!c.has_values(1)) refuse("-i");
      store_name(g_INIFILE, c.value(1),
                 "can't parse -i option (name longer than 191 characters)\n\n");
      consumed = 1;
    } else if (std::strcmp(a, "-e") == 0) {
      if (!c.has_values(1)) refuse("-e");
      g_el = number_or_refuse(c.value(1), "-e");
      consumed = 1;
    } else if (std::strcmp(a, "-info") == 0) {
      g_df = 1;
    } else if (std::strcmp(a, "-cufftbench") == 0) {
      if (!c.has_values(3)) refuse("-cufftbench");
      *first = number_or_refuse(c.value(1), "-cufftbench");
      *second = number_or_refuse(c.value(2), "-cufftbench");
      *third = number_or_refuse(c.value(3), "-cufftbench");
      // The run mode is chosen by the passes alone: with none, another mode would run.
      if (*third < 1) refuse("-cufftbench");
      consumed = 3;
    } else if (std::strcmp(a, "-threadbench") == 0) {
      if (!c.has_values(4)) refuse("-threadbench");
      *first = number_or_refuse(c.value(1), "-threadbench");
      *second = number_or_refuse(c.value(2), "-threadbench");
      *third = number_or_refuse(c.value(3), "-threadbench");
      *fourth = number_or_refuse(c.value(4), "-threadbench");
      consumed = 4;
    } else if (std::strcmp(a, "-memtest") == 0) {
      if (!c.has_values(2)) refuse("-memtest");
      *first = number_or_refuse(c.value(1), "-memtest");
      *second = number_or_refuse(c.value(2), "-memtest");
      if (*second < 1) refuse("-memtest");  // likewise: 0 passes would run the work file
      consumed = 2;
    } else if (std::strcmp(a, "-threads") == 0) {
      if (!c.has_values(2)) refuse("-threads");
      g_th = 0;
      g_thr[0] = number_or_refuse(c.value(1), "-threads");
      g_thr[1] = number_or_refuse(c.value(2), "-threads");
      consumed = 2;
    } else if (std::strcmp(a, "-c") == 0) {
      if (!c.has_values(1)) refuse("-c");
      g_cpi = number_or_refuse(c.value(1), "-c");
      if (g_cpi == 0) refuse("-c");
      consumed = 1;
    } else if (std::strcmp(a, "-x") == 0) {
      if (!c.has_values(1)) refuse("-x");
      g_ri = number_or_refuse(c.value(1), "-x");
      if (g_ri == 0) refuse("-x");
      consumed = 1;
    } else if (std::strcmp(a, "-f") == 0) {
      if (!c.has_values(1)) refuse("-f");
      g_fftlen = fft_from_str(c.value(1));
      consumed = 1;
    } else if (std::strcmp(a, "-s") == 0) {
      // An empty folder would put the kept checkpoints at the top of the file system.
      if (!c.has_values(1) || c.value(1)[0] == '\0') refuse("-s");
      g_sf = 1;
      store_name(g_folder, c.value(1),
                 "can't parse -s option (name longer than 191 characters)\n\n");
      consumed = 1;
    } else {
      // At most one positional argument: an exponent, or else the work file name.
      if (*exponent != -1 || g_input_file[0] != '\0') stop("can't parse options\n\n");
      int n = 0;
      // A negative number is no exponent: taken as one it ran the work file instead.
      if (read_decimal(a, &n) == decimal_out_of_range || n < 0) stop("can't parse options\n\n");
      if (n != 0) *exponent = n;
      else
        store_name(g_input_file, a,
                   "can't parse options (work file name longer than 191 characters)\n\n");
    }
    c.i += 1 + consumed;
  }
}
