#include "core/host/runtime.h"

#include "core/host/fftw_plans.h"

#include <fftw3.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

struct qm_host_event {
  std::chrono::steady_clock::time_point at;
  bool recorded = false;
};

namespace {

// ---- fault injection ---------------------------------------------------------
// A fault that fires at the N-th call of its kind, then, while uses are left, again at the
// N-th (or the AGAIN-th) after each device reset.
struct nth_call {
  long at = 0;     // 1-based call number; 0: never
  long again = 0;  // the call number after a reset that re-armed it
  long uses = 0;   // times left to fire
  long calls = 0;  // calls since the start or the last reset that re-armed it
  bool fires() { return at > 0 && uses > 0 && ++calls == at && (--uses, true); }
  void rearm() {
    if (at > 0 && calls >= at && uses > 0) {
      calls = 0;
      at = again;
    }
  }
};

struct fault_plan {
  nth_call copy, sync, launch;  // device-to-host copies, synchronisations, launches
  cudaError_t sticky = cudaSuccess;
  cudaError_t last = cudaSuccess;  // what cudaGetLastError returns next
  long err_at = 0;  // iteration whose error read-back is replaced
  float err_value = 0.0f;
  long err_count = 0;  // replacements left
  long mem_at = 0;      // 1-based copy_kernel launch that leaves wrong elements
  long mem_count = 0;
  long mem_launches = 0;
  long nan_at = -1;   // iteration whose transform gets a NaN
  long term_at = -1;  // iteration during which SIGTERM is raised
  long flip_at = -1;  // iteration after which a digit bit flips
  long flip_count = 0;  // flips left
  bool no_image = false;
  long slow_plan_at = 0;  // 1-based cufftPlan1d call that is slow
  long slow_plan_ms = 0;
  long plans = 0;
};

fault_plan& faults() {
  static fault_plan f = [] {
    fault_plan p;
    const char* s = std::getenv("QM_FAULT");
    while (s && *s) {
      long v = 0;
      long n = 0;
      for (auto [key, fault] : {std::pair{"copy=%ld:%ld:%ld", &p.copy}, {"sync=%ld:%ld:%ld", &p.sync},
                                {"launch=%ld:%ld:%ld", &p.launch}}) {
        long again = 0;
        if (const int got = std::sscanf(s, key, &v, &n, &again); got >= 1) {
          fault->at = v;
          fault->uses = got >= 2 ? n : 1;
          fault->again = got == 3 ? again : v;
        }
      }
      if (const int got = std::sscanf(s, "mem=%ld:%ld", &v, &n); got >= 1) {
        p.mem_at = v;
        p.mem_count = got == 2 ? n : 1;
      }
      float value = 0.0f;
      long count = 1;
      if (std::sscanf(s, "err=%ld:%f:%ld", &v, &value, &count) >= 2) {
        p.err_at = v;
        p.err_value = value;
        p.err_count = count;
      }
      if (std::sscanf(s, "nan=%ld", &v) == 1) p.nan_at = v;
      if (std::sscanf(s, "term=%ld", &v) == 1) p.term_at = v;
      if (const int got = std::sscanf(s, "flip=%ld:%ld", &v, &n); got >= 1) {
        p.flip_at = v;
        p.flip_count = got == 2 ? n : 1;
      }
      if (std::strncmp(s, "noimage", 7) == 0) p.no_image = true;
      if (std::sscanf(s, "slowplan=%ld:%ld", &v, &n) == 2) {
        p.slow_plan_at = v;
        p.slow_plan_ms = n;
      }
      s = std::strchr(s, ',');
      if (s) ++s;
    }
    return p;
  }();
  return f;
}

// Records a failed call for cudaGetLastError; returns err.
cudaError_t failed(cudaError_t err) {
  if (err != cudaSuccess) faults().last = err;
  return err;
}

// A fault of the device itself: sticky until the next reset.
cudaError_t device_fault(cudaError_t err) {
  fault_plan& f = faults();
  if (f.sticky == cudaSuccess) f.sticky = err;
  return failed(f.sticky);
}

// A call that fails when a fault is pending or when `fault` fires now.
cudaError_t fire(nth_call& fault) {
  fault_plan& f = faults();
  if (f.sticky != cudaSuccess) return failed(f.sticky);
  if (fault.fires()) return device_fault(cudaErrorLaunchFailure);
  return cudaSuccess;
}

// The sticky fault, if any, as the result of a call that did nothing else wrong.
cudaError_t pending() { return failed(faults().sticky); }

// The squaring step's work left for later (see qm_set_deferred).
void (*g_deferred)(bool run) = nullptr;

// Done before a call touches device memory or reports on the device's work, so that the
// call sees every launch before it completed, as on a device; a reset drops it instead.
void settle(bool run = true) {
  if (g_deferred) g_deferred(run);
}

// ---- device memory -------------------------------------------------------------
// Every live allocation, by start address, with its size: a pointer is device memory when
// it lies in one of them.
std::map<uintptr_t, size_t> g_allocations;

bool strict() {
  static const bool on = [] {
    const char* e = std::getenv("QM_STRICT_DEVICE");
    return e && std::strcmp(e, "1") == 0;
  }();
  return on;
}

// Whether [p, p + bytes) lies in one allocation; an empty range may end at its end.
bool is_device(const void* p, size_t bytes = 0) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  auto it = g_allocations.upper_bound(a);
  if (it == g_allocations.begin()) return false;
  --it;
  const uintptr_t end = it->first + it->second;
  return a < end + (bytes == 0 ? 1 : 0) && bytes <= end - a;
}

// Strict mode: all device memory in one reserved region whose used part is readable and
// writable only while the device window is open (inside a runtime call or a launch).
// Allocations are whole pages, first fit; freed pages are given back to the system.
struct arena {
  char* base = nullptr;
  size_t reserved = 0;
  size_t top = 0;                      // end of the highest allocation
  std::map<size_t, size_t> free_list;  // offset -> bytes, below top
  int open = 0;                        // nesting depth of the window
};
arena g_arena;
constexpr size_t page = 4096;

bool arena_ready() {
  arena& a = g_arena;
  if (a.base) return true;
  // Address space only: nothing is committed until pages are written.
  a.reserved = size_t{1} << 38;
  void* p = mmap(nullptr, a.reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  a.base = static_cast<char*>(p);
  return true;
}

void arena_protect(size_t from, size_t to, int prot) {
  if (to > from && mprotect(g_arena.base + from, to - from, prot) != 0) {
    std::perror("device memory protection");
    std::abort();
  }
}

void window_open() {
  if (strict() && g_arena.open++ == 0) arena_protect(0, g_arena.top, PROT_READ | PROT_WRITE);
}

void window_close() {
  if (strict() && --g_arena.open == 0) arena_protect(0, g_arena.top, PROT_NONE);
}

// The device window for one scope.
struct device_window {
  device_window() { window_open(); }
  ~device_window() { window_close(); }
  device_window(const device_window&) = delete;
  device_window& operator=(const device_window&) = delete;
};

void* arena_alloc(size_t bytes) {
  if (!arena_ready()) return nullptr;
  arena& a = g_arena;
  // Beyond the region (rounding a size near SIZE_MAX up would wrap to a small one).
  if (bytes > a.reserved) return nullptr;
  const size_t size = (bytes + page - 1) / page * page;
  size_t at = a.top;
  for (auto it = a.free_list.begin(); it != a.free_list.end(); ++it) {
    if (it->second < size) continue;
    at = it->first;
    if (it->second > size) a.free_list[at + size] = it->second - size;
    a.free_list.erase(it);
    break;
  }
  if (at == a.top) {
    if (size > a.reserved - a.top) return nullptr;
    a.top += size;
  }
  // Fresh memory holds NaN, as doubles and as floats; readable only in the window.
  arena_protect(at, at + size, PROT_READ | PROT_WRITE);
  std::memset(a.base + at, 0xff, size);
  if (a.open == 0) arena_protect(at, at + size, PROT_NONE);
  return a.base + at;
}

void arena_free(void* p, size_t bytes) {
  arena& a = g_arena;
  size_t at = static_cast<size_t>(static_cast<char*>(p) - a.base);
  size_t size = (bytes + page - 1) / page * page;
  madvise(a.base + at, size, MADV_DONTNEED);
  arena_protect(at, at + size, PROT_NONE);
  // Merge with the free neighbours; free space at the top lowers the top.
  auto next = a.free_list.find(at + size);
  if (next != a.free_list.end()) {
    size += next->second;
    a.free_list.erase(next);
  }
  auto prev = a.free_list.lower_bound(at);
  if (prev != a.free_list.begin() && std::prev(prev)->first + std::prev(prev)->second == at) {
    --prev;
    at = prev->first;
    size += prev->second;
    a.free_list.erase(prev);
  }
  if (at + size == a.top) a.top = at;
  else a.free_list[at] = size;
}

void* device_alloc(size_t bytes) {
  if (strict()) return arena_alloc(bytes ? bytes : 1);
  return qm_host_alloc(bytes);
}

void device_free(void* p, size_t bytes) {
  if (strict()) arena_free(p, bytes ? bytes : 1);
  else std::free(p);
}

}  // namespace

cudaError_t qm_launch_begin(long long blocks, long long threads,
                            std::initializer_list<const void*> device_memory,
                            size_t shared_bytes) {
  settle();
  fault_plan& f = faults();
  if (f.sticky != cudaSuccess) return failed(f.sticky);
  if (blocks < 1 || blocks > 2147483647 || threads < 1 || threads > 1024 ||
      shared_bytes > 48 * 1024)
    return failed(cudaErrorInvalidConfiguration);
  if (strict()) {
    // A null pointer is an argument the kernel variant does not use.
    for (const void* p : device_memory)
      if (p && !is_device(p)) return device_fault(cudaErrorIllegalAddress);
  }
  if (f.launch.fires()) return device_fault(cudaErrorLaunchFailure);
  window_open();
  return cudaSuccess;
}

void qm_launch_end() { window_close(); }

cudaError_t qm_func_attributes(cudaFuncAttributes* attr, const void* func) {
  std::memset(attr, 0, sizeof *attr);
  if (!func) return failed(cudaErrorInvalidDeviceFunction);
  if (faults().no_image) return failed(cudaErrorNoKernelImageForDevice);
  attr->maxThreadsPerBlock = 1024;
  return pending();
}

cudaError_t qm_copy_to_symbol(void* symbol, size_t size, const void* src, size_t bytes,
                              size_t offset, cudaMemcpyKind kind) {
  settle();
  if (faults().sticky != cudaSuccess) return pending();
  if (kind != cudaMemcpyHostToDevice || offset > size || bytes > size - offset ||
      (strict() && is_device(src)))
    return failed(cudaErrorInvalidValue);
  std::memcpy(static_cast<char*>(symbol) + offset, src, bytes);
  return cudaSuccess;
}

float qm_fault_error(int j, float error) {
  fault_plan& f = faults();
  if (f.err_count <= 0 || j != f.err_at) return error;
  --f.err_count;
  return f.err_value;
}

void qm_fault_memory(double* block, size_t elements) {
  fault_plan& f = faults();
  if (f.mem_at <= 0 || ++f.mem_launches != f.mem_at) return;
  for (size_t i = 0; i < elements && i < static_cast<size_t>(f.mem_count); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &block[i], sizeof bits);
    bits ^= 1u;
    std::memcpy(&block[i], &bits, sizeof bits);
  }
}

long qm_fault_transform_index(int j, int n) {
  fault_plan& f = faults();
  if (j == f.term_at) {
    f.term_at = -1;
    std::raise(SIGTERM);
  }
  if (j != f.nan_at || n < 2) return -1;
  f.nan_at = -1;
  return n / 2 + 1;
}

void qm_fault_transform(int j, double* x, int n) {
  const long at = qm_fault_transform_index(j, n);
  if (at < 0) return;
  const device_window w;
  x[at] = std::nan("");
}

void qm_fault_digits(int j, double* x) {
  fault_plan& f = faults();
  if (j != f.flip_at || f.flip_count <= 0) return;
  --f.flip_count;
  settle();
  const device_window w;
  x[0] = static_cast<double>(static_cast<int64_t>(std::rint(x[0])) ^ 1);
}

namespace {

// ---- "device" objects, all freed by cudaDeviceReset ---------------------------
std::set<qm_host_event*> g_events;

struct host_plan {
  fftw_plan forward;  // sign +1; made on first use after qm_defer_next_plan
  fftw_plan backward; // sign -1, made on first use
  int n;
};
// Plans still alive when the process ends in the middle of a test (an orderly stop with
// exit) go with the table, so that leak checkers report only real leaks.
struct plan_table : std::map<int, host_plan> {
  ~plan_table() {
    for (auto& [id, plan] : *this) destroy(plan);
  }
  static void destroy(host_plan& plan) {
    if (plan.forward) fftw_destroy_plan(plan.forward);
    if (plan.backward) fftw_destroy_plan(plan.backward);
  }
};
plan_table g_plans;
int g_next_plan = 1;
bool g_defer_plan = false;  // see qm_defer_next_plan

std::string cpu_model() {
  std::string name = "host CPU";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "model name", 10) == 0) {
        const char* c = std::strchr(line, ':');
        if (c) name = c + 1;
        break;
      }
    }
    std::fclose(f);
  }
  // Keep the name short and file-name safe: it names the per-device files.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    if (name.compare(i, 3, "(R)") == 0 || name.compare(i, 3, "(r)") == 0) { i += 2; continue; }
    if (name.compare(i, 4, "(TM)") == 0 || name.compare(i, 4, "(tm)") == 0) { i += 3; continue; }
    if (ch == '@') break;
    const bool ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_';
    if (ok) out += ch;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  for (const char* drop : {" Processor", " CPU", " with Radeon Graphics"}) {
    const size_t p = out.find(drop);
    if (p != std::string::npos) out.erase(p, std::strlen(drop));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > 19) out.resize(19);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? std::string("host CPU") : out;
}

unsigned long long meminfo_kb(const char* key) {
  unsigned long long kb = 0;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    const size_t len = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, key, len) == 0 && line[len] == ':') {
        std::sscanf(line + len + 1, "%llu", &kb);
        break;
      }
    }
    std::fclose(f);
  }
  return kb;
}

// The device's memory: the machine's (0 when unknown).
size_t device_memory() { return static_cast<size_t>(meminfo_kb("MemTotal")) * 1024; }

// What the device's allocations hold now.
size_t device_bytes_held() {
  size_t held = 0;
  for (const auto& [p, bytes] : g_allocations) held += bytes;
  return held;
}

// ---- FFTW wisdom -------------------------------------------------------------
std::string wisdom_path() {
  std::string dir;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) dir = x;
  else if (const char* h = std::getenv("HOME"); h && *h) dir = std::string(h) + "/.cache";
  else return "";
  char host[256] = "host";
  gethostname(host, sizeof host - 1);
  return dir + "/quillmont/fftw-wisdom-" + host;
}

bool g_wisdom_loaded = false;

void load_wisdom() {
  if (g_wisdom_loaded) return;
  g_wisdom_loaded = true;
  const std::string p = wisdom_path();
  // A corrupt or unreadable file is simply ignored: FFTW then measures again.
  if (!p.empty()) fftw_import_wisdom_from_filename(p.c_str());
}

void save_wisdom() {
  const std::string p = wisdom_path();
  if (p.empty()) return;
  const std::string dir = p.substr(0, p.rfind('/'));
  const std::string parent = dir.substr(0, dir.rfind('/'));
  mkdir(parent.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  // Another run may have saved plans since this one read the file: take them in first,
  // so that the last run to save does not drop them.
  fftw_import_wisdom_from_filename(p.c_str());
  // Write beside and rename, so a concurrent reader never sees half a file.
  const std::string tmp = p + "." + std::to_string(getpid());
  // Wisdom only saves time: a failure costs a new measurement next time, nothing else.
  if (!fftw_export_wisdom_to_filename(tmp.c_str()) || std::rename(tmp.c_str(), p.c_str()) != 0)
    std::remove(tmp.c_str());
}

unsigned planner_flags() {
  const char* e = std::getenv("QM_FFTW_PLANNER");
  if (e && std::strcmp(e, "estimate") == 0) return FFTW_ESTIMATE;
  if (e && std::strcmp(e, "patient") == 0) return FFTW_PATIENT;
  return FFTW_MEASURE;
}

// A bound on the planner's search, so that a start-up (and a quit asked during it)
// takes seconds at every length. Measured with 2 threads: 1M points plan in 11.2 s
// unbounded (23.9 ms per transform), 5 s bounded gives 29.8 ms; 15.9M points (31104K)
// searched for over 2 minutes unbounded and stop at 11.7 s with a 10 s bound.
constexpr double whole_length_limit = 10.0;

// FFTW's threads and the wisdom file, once, before any plan.
void planner_ready() {
  static bool threads_ready = false;
  if (!threads_ready) {
    if (!fftw_init_threads()) std::fprintf(stderr, "FFTW threads unavailable; planning on one thread\n");
    threads_ready = true;
  }
  load_wisdom();
}

fftw_plan make_plan(int n, int sign) {
  planner_ready();
  fftw_set_timelimit(whole_length_limit);
  // One thread per 4096 points at most: below that, handing out work costs more than it
  // saves. Best of 7 on 15 idle cores, in microseconds, by threads 1 / 2 / 4 / 8:
  // 2048 points 8.3 / 15.7 / 17.1 / 17.1; 8192: 31.0 / 29.2 / 34.1 / 36.1;
  // 16384: 80.1 / 64.5 / 51.1 / 44.7; 32768: 170 / 101 / 81 / 67.
  fftw_plan_with_nthreads(std::min(qm_host_threads(), std::max(1, n / 4096)));
  // Plan on scratch memory: planning may overwrite its buffer, and a plan must not
  // touch the caller's data (the caller's buffer has the same 64-byte alignment).
  fftw_complex* scratch = fftw_alloc_complex(static_cast<size_t>(n));
  const unsigned flags = planner_flags();
  fftw_plan p = fftw_plan_dft_1d(n, scratch, scratch, sign, flags | FFTW_WISDOM_ONLY);
  if (!p) {
    p = fftw_plan_dft_1d(n, scratch, scratch, sign, flags);
    if (p && flags != FFTW_ESTIMATE) save_wisdom();
  }
  fftw_free(scratch);
  return p;
}

// The batched plans of both kinds; `apart` plans from one array into another.
fftw_plan plan_batch(int n, int howmany, int istride, int idist, int ostride, int odist, int sign,
                     bool apart) {
  planner_ready();
  // The stand-in's planner flags (measure unless QM_FFTW_PLANNER says otherwise), not a
  // patient search: at 1024K on one thread the step took 10.1 ms on patient plans and
  // 10.5 ms on measured ones, but the patient search of rows of 8192 and columns of 64
  // points took 6.7 s (19 s for 65536 and 512), the measured one 0.4 s (1.5 s); and a
  // patient search cut short by the time limit (2 s) left wisdom that rebuilt a row plan
  // 40 % slower than the one it had measured.
  fftw_set_timelimit(whole_length_limit);
  fftw_plan_with_nthreads(1);
  auto span = [&](int stride, int dist) {
    return static_cast<size_t>(n - 1) * stride + static_cast<size_t>(howmany - 1) * dist + 1;
  };
  fftw_complex* in = fftw_alloc_complex(span(istride, idist));
  if (!in) return nullptr;
  fftw_complex* out = apart ? fftw_alloc_complex(span(ostride, odist)) : in;
  if (!out) {
    fftw_free(in);
    return nullptr;
  }
  const unsigned flags = planner_flags();
  auto plan = [&](unsigned f) {
    return fftw_plan_many_dft(1, &n, howmany, in, nullptr, istride, idist, out, nullptr,
                              ostride, odist, sign, f);
  };
  fftw_plan p = plan(flags | FFTW_WISDOM_ONLY);
  if (!p) {
    p = plan(flags);
    if (p && flags != FFTW_ESTIMATE) save_wisdom();
  }
  if (apart) fftw_free(out);
  fftw_free(in);
  return p;
}

}  // namespace

fftw_plan qm_plan_many(int n, int howmany, int stride, int dist, int sign) {
  return plan_batch(n, howmany, stride, dist, stride, dist, sign, false);
}

fftw_plan qm_plan_many_apart(int n, int howmany, int istride, int idist, int ostride, int odist,
                             int sign) {
  return plan_batch(n, howmany, istride, idist, ostride, odist, sign, true);
}

// Arrays of 2 MiB and more lie on huge pages where the system grants them: the
// whole-length FFTW plan's strided passes touch a new 4 KiB page at nearly every access,
// far more pages than the TLB holds. The reference step, one thread, medians of 4
// interleaved, ms, 4 KiB / 2 MiB pages: 512K 4.54 / 4.34, 1024K 14.40 / 13.60, 2048K
// 35.15 / 30.75, 4096K 122.0 / 86.9; the four-step step, 1024K-4096K: within the noise
// (0.97-1.03).
void* qm_host_alloc(size_t bytes) {
  constexpr size_t huge_page = size_t{2} << 20;
  // No memory has such a size, and rounding it up would wrap to a small one.
  if (bytes > SIZE_MAX - huge_page) return nullptr;
  if (bytes >= huge_page) {
    const size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = std::aligned_alloc(huge_page, rounded);
    if (p && madvise(p, rounded, MADV_HUGEPAGE) != 0) {
      // Refused (no transparent huge pages here): the same memory on ordinary pages.
    }
    return p;
  }
  const size_t rounded = (bytes + 63) / 64 * 64;
  return std::aligned_alloc(64, rounded ? rounded : 64);
}

int qm_host_threads() {
  static const int t = [] {
    const int n = omp_get_max_threads();
    return n > 0 ? n : 1;
  }();
  return t;
}

cudaError_t cudaGetDeviceCount(int* count) {
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  return device == 0 ? cudaSuccess : cudaErrorInvalidDevice;
}

cudaError_t cudaSetDeviceFlags(unsigned) { return pending(); }

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* p, int device) {
  if (device != 0) return cudaErrorInvalidDevice;
  std::memset(p, 0, sizeof *p);
  const std::string name = cpu_model();
  std::snprintf(p->name, sizeof p->name, "%s", name.c_str());
  p->totalGlobalMem = device_memory();
  p->sharedMemPerBlock = 48 * 1024;
  p->regsPerBlock = 65536;
  p->warpSize = 32;
  p->memPitch = static_cast<size_t>(1) << 31;
  p->maxThreadsPerBlock = 1024;
  p->maxThreadsDim[0] = 1024;
  p->maxThreadsDim[1] = 1024;
  p->maxThreadsDim[2] = 64;
  p->maxGridSize[0] = 2147483647;
  p->maxGridSize[1] = 65535;
  p->maxGridSize[2] = 65535;
  p->totalConstMem = 64 * 1024;
  p->major = 0;
  p->minor = 0;
  p->textureAlignment = 64;
  p->multiProcessorCount = qm_host_threads();
  p->l2CacheSize = static_cast<int>(sysconf(_SC_LEVEL2_CACHE_SIZE) > 0 ? sysconf(_SC_LEVEL2_CACHE_SIZE) : 0);
  p->maxThreadsPerMultiProcessor = 1024;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (device != 0) return cudaErrorInvalidDevice;
  switch (attr) {
    case cudaDevAttrClockRate: {
      // The CPU's current clock in kHz when the kernel tells it, else 0.
      long khz = 0;
      if (FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "r")) {
        if (std::fscanf(f, "%ld", &khz) != 1) khz = 0;
        std::fclose(f);
      }
      *value = static_cast<int>(khz);
      return cudaSuccess;
    }
    case cudaDevAttrMemoryClockRate: *value = 0; return cudaSuccess;
    case cudaDevAttrGpuOverlap: *value = 0; return cudaSuccess;
  }
  return cudaErrorInvalidValue;
}

// Versions of the stand-in itself, in the runtime's encoding (1000*major + 10*minor).
cudaError_t cudaRuntimeGetVersion(int* v) { *v = 1000; return cudaSuccess; }
cudaError_t cudaDriverGetVersion(int* v) { *v = 1000; return cudaSuccess; }

const char* cudaGetErrorString(cudaError_t err) {
  switch (err) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

cudaError_t cudaMalloc(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (faults().sticky != cudaSuccess) return pending();
  // A device hands out no more than the memory it reports, whatever the host would map.
  const size_t total = device_memory();
  if (total > 0 && bytes > total - std::min(total, device_bytes_held()))
    return failed(cudaErrorMemoryAllocation);
  void* p = device_alloc(bytes);
  if (!p) return failed(cudaErrorMemoryAllocation);
  g_allocations[reinterpret_cast<uintptr_t>(p)] = bytes ? bytes : 1;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (!ptr) return cudaSuccess;
  settle();
  auto it = g_allocations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == g_allocations.end()) return failed(cudaErrorInvalidValue);
  device_free(ptr, it->second);
  g_allocations.erase(it);
  return pending();
}

cudaError_t cudaMemset(void* ptr, int value, size_t bytes) {
  settle();
  if (faults().sticky != cudaSuccess) return pending();
  if (strict() && !is_device(ptr, bytes)) return failed(cudaErrorInvalidValue);
  const device_window w;
  std::memset(ptr, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  settle();
  fault_plan& f = faults();
  if (kind == cudaMemcpyDeviceToHost) {
    if (cudaError_t e = fire(f.copy); e != cudaSuccess) {
      // A failed copy makes no promise about its destination (a transfer cut short, or
      // one that read damaged memory): it holds neither the old bytes nor the source.
      if (dst) std::memset(dst, 0xa5, bytes);
      return e;
    }
  } else if (f.sticky != cudaSuccess) {
    return pending();
  }
  if (strict()) {
    const bool to_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool from_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if ((to_device && !is_device(dst, bytes)) || (from_device && !is_device(src, bytes)))
      return failed(cudaErrorInvalidValue);
  }
  const device_window w;
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  *total_bytes = device_memory();
  const size_t unheld = *total_bytes - std::min(*total_bytes, device_bytes_held());
  *free_bytes = std::min(static_cast<size_t>(meminfo_kb("MemAvailable")) * 1024, unheld);
  return pending();
}

cudaError_t cudaDeviceSynchronize() {
  settle();
  return fire(faults().sync);
}

cudaError_t cudaGetLastError() {
  settle();
  fault_plan& f = faults();
  const cudaError_t e = f.sticky != cudaSuccess ? f.sticky : f.last;
  f.last = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  settle();
  const fault_plan& f = faults();
  return f.sticky != cudaSuccess ? f.sticky : f.last;
}

cudaError_t cudaDeviceReset() {
  settle(false);
  for (const auto& [p, bytes] : g_allocations) device_free(reinterpret_cast<void*>(p), bytes);
  g_allocations.clear();
  for (qm_host_event* e : g_events) delete e;
  g_events.clear();
  for (auto& [id, plan] : g_plans) plan_table::destroy(plan);
  g_plans.clear();
  fault_plan& f = faults();
  f.sticky = cudaSuccess;
  f.last = cudaSuccess;
  // A repeating fault counts again from the reset.
  f.sync.rearm();
  f.launch.rearm();
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned) {
  *event = new qm_host_event;
  g_events.insert(*event);
  return pending();
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t) {
  settle();
  if (!g_events.count(event)) return failed(cudaErrorInvalidResourceHandle);
  event->at = std::chrono::steady_clock::now();
  event->recorded = true;
  return pending();
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  settle();
  if (!g_events.count(event)) return failed(cudaErrorInvalidResourceHandle);
  return fire(faults().sync);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t stop) {
  if (!g_events.count(start) || !g_events.count(stop) || !start->recorded || !stop->recorded)
    return failed(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(stop->at - start->at).count();
  return pending();
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (!g_events.erase(event)) return failed(cudaErrorInvalidResourceHandle);
  delete event;
  return cudaSuccess;
}

void qm_defer_next_plan() { g_defer_plan = true; }

void qm_set_deferred(void (*work)(bool run)) { g_deferred = work; }

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch) {
  if (type != CUFFT_Z2Z || batch != 1) return CUFFT_INVALID_TYPE;
  if (nx < 1) return CUFFT_INVALID_SIZE;
  fftw_plan p = nullptr;
  if (!g_defer_plan) {
    p = make_plan(nx, FFTW_BACKWARD);
    if (!p) return CUFFT_SETUP_FAILED;
  }
  g_defer_plan = false;
  if (fault_plan& f = faults(); f.slow_plan_at > 0 && ++f.plans == f.slow_plan_at) {
    // sleep_until resumes after a signal, so the delay is the same whenever one comes.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(f.slow_plan_ms));
  }
  const int id = g_next_plan++;
  g_plans[id] = host_plan{p, nullptr, nx};
  *plan = id;
  return CUFFT_SUCCESS;
}

cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* in, cufftDoubleComplex* out,
                         int direction) {
  settle();
  auto it = g_plans.find(plan);
  if (it == g_plans.end()) return CUFFT_INVALID_PLAN;
  if (faults().sticky != cudaSuccess) return CUFFT_EXEC_FAILED;
  host_plan& hp = it->second;
  if (reinterpret_cast<uintptr_t>(in) % 64 || reinterpret_cast<uintptr_t>(out) % 64)
    return CUFFT_UNALIGNED_DATA;
  const size_t bytes = sizeof(cufftDoubleComplex) * static_cast<size_t>(hp.n);
  if (strict() && (!is_device(in, bytes) || !is_device(out, bytes))) {
    device_fault(cudaErrorIllegalAddress);
    return CUFFT_EXEC_FAILED;
  }
  const device_window w;
  // The plans are in place; an out-of-place call transforms a copy in the output.
  if (in != out) {
    std::memmove(out, in, bytes);
    in = out;
  }
  if (direction == CUFFT_INVERSE) {
    if (!hp.forward) hp.forward = make_plan(hp.n, FFTW_BACKWARD);
    if (!hp.forward) return CUFFT_SETUP_FAILED;
    fftw_execute_dft(hp.forward, reinterpret_cast<fftw_complex*>(in),
                     reinterpret_cast<fftw_complex*>(out));
  } else if (direction == CUFFT_FORWARD) {
    if (!hp.backward) hp.backward = make_plan(hp.n, FFTW_FORWARD);
    if (!hp.backward) return CUFFT_SETUP_FAILED;
    fftw_execute_dft(hp.backward, reinterpret_cast<fftw_complex*>(in),
                     reinterpret_cast<fftw_complex*>(out));
  } else {
    return CUFFT_INVALID_VALUE;
  }
  return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan) {
  auto it = g_plans.find(plan);
  if (it == g_plans.end()) return CUFFT_INVALID_PLAN;
  plan_table::destroy(it->second);
  g_plans.erase(it);
  return CUFFT_SUCCESS;
}
