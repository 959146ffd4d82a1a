#include "core/host/runtime.h"

#include <fftw3.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

struct qm_host_event {
  std::chrono::steady_clock::time_point at;
  bool recorded = false;
};

namespace {

// ---- fault injection ---------------------------------------------------------
struct fault_plan {
  long copy_at = 0;  // 1-based call number of the device-to-host copy that fails
  long sync_at = 0;
  long copies = 0;
  long syncs = 0;
  cudaError_t sticky = cudaSuccess;
  long err_at = 0;  // iteration whose error read-back is replaced
  float err_value = 0.0f;
  long err_count = 0;  // replacements left
  long sync_count = 1;  // failing synchronisations left, one per device reset
  long mem_at = 0;      // 1-based copy_kernel launch that leaves wrong elements
  long mem_count = 0;
  long mem_launches = 0;
};

fault_plan& faults() {
  static fault_plan f = [] {
    fault_plan p;
    const char* s = std::getenv("QM_FAULT");
    while (s && *s) {
      long v = 0;
      if (std::sscanf(s, "copy=%ld", &v) == 1) p.copy_at = v;
      long n = 0;
      if (const int got = std::sscanf(s, "sync=%ld:%ld", &v, &n); got >= 1) {
        p.sync_at = v;
        if (got == 2) p.sync_count = n;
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
      s = std::strchr(s, ',');
      if (s) ++s;
    }
    return p;
  }();
  return f;
}

cudaError_t fire(long& counter, long at) {
  fault_plan& f = faults();
  if (f.sticky != cudaSuccess) return f.sticky;
  if (at > 0 && ++counter == at) f.sticky = cudaErrorLaunchFailure;
  return f.sticky;
}

cudaError_t fire_sync() {
  fault_plan& f = faults();
  if (f.sticky != cudaSuccess) return f.sticky;
  if (f.sync_at > 0 && f.sync_count > 0 && ++f.syncs == f.sync_at) {
    --f.sync_count;
    f.sticky = cudaErrorLaunchFailure;
  }
  return f.sticky;
}

}  // namespace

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

namespace {

// ---- "device" objects, all freed by cudaDeviceReset ---------------------------
std::set<void*> g_allocations;
std::set<qm_host_event*> g_events;

struct host_plan {
  fftw_plan forward;  // sign +1
  fftw_plan backward; // sign -1, made on first use
  int n;
};
// Plans still alive when the process ends in the middle of a test (an orderly stop with
// exit) go with the table, so that leak checkers report only real leaks.
struct plan_table : std::map<int, host_plan> {
  ~plan_table() {
    for (auto& [id, plan] : *this) {
      fftw_destroy_plan(plan.forward);
      if (plan.backward) fftw_destroy_plan(plan.backward);
    }
  }
};
plan_table g_plans;
int g_next_plan = 1;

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
  // Write beside and rename, so a concurrent reader never sees half a file.
  const std::string tmp = p + "." + std::to_string(getpid());
  if (fftw_export_wisdom_to_filename(tmp.c_str())) std::rename(tmp.c_str(), p.c_str());
  else std::remove(tmp.c_str());
}

unsigned planner_flags() {
  const char* e = std::getenv("QM_FFTW_PLANNER");
  if (e && std::strcmp(e, "estimate") == 0) return FFTW_ESTIMATE;
  if (e && std::strcmp(e, "patient") == 0) return FFTW_PATIENT;
  return FFTW_MEASURE;
}

fftw_plan make_plan(int n, int sign) {
  static bool threads_ready = false;
  if (!threads_ready) {
    fftw_init_threads();
    threads_ready = true;
  }
  load_wisdom();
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

}  // namespace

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

cudaError_t cudaSetDeviceFlags(unsigned) { return faults().sticky; }

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* p, int device) {
  if (device != 0) return cudaErrorInvalidDevice;
  std::memset(p, 0, sizeof *p);
  const std::string name = cpu_model();
  std::snprintf(p->name, sizeof p->name, "%s", name.c_str());
  p->totalGlobalMem = static_cast<size_t>(meminfo_kb("MemTotal")) * 1024;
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
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

cudaError_t cudaMalloc(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (faults().sticky != cudaSuccess) return faults().sticky;
  const size_t rounded = (bytes + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, rounded ? rounded : 64);
  if (!p) return cudaErrorMemoryAllocation;
  g_allocations.insert(p);
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (!ptr) return cudaSuccess;
  auto it = g_allocations.find(ptr);
  if (it == g_allocations.end()) return cudaErrorInvalidValue;
  g_allocations.erase(it);
  std::free(ptr);
  return faults().sticky;
}

cudaError_t cudaMemset(void* ptr, int value, size_t bytes) {
  if (faults().sticky != cudaSuccess) return faults().sticky;
  std::memset(ptr, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  fault_plan& f = faults();
  if (kind == cudaMemcpyDeviceToHost) {
    if (cudaError_t e = fire(f.copies, f.copy_at); e != cudaSuccess) return e;
  } else if (f.sticky != cudaSuccess) {
    return f.sticky;
  }
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  *free_bytes = static_cast<size_t>(meminfo_kb("MemAvailable")) * 1024;
  *total_bytes = static_cast<size_t>(meminfo_kb("MemTotal")) * 1024;
  return faults().sticky;
}

cudaError_t cudaDeviceSynchronize() { return fire_sync(); }

cudaError_t cudaDeviceReset() {
  for (void* p : g_allocations) std::free(p);
  g_allocations.clear();
  for (qm_host_event* e : g_events) delete e;
  g_events.clear();
  for (auto& [id, plan] : g_plans) {
    fftw_destroy_plan(plan.forward);
    if (plan.backward) fftw_destroy_plan(plan.backward);
  }
  g_plans.clear();
  fault_plan& f = faults();
  f.sticky = cudaSuccess;
  // A repeating synchronisation fault counts again from the reset.
  if (f.sync_at > 0 && f.syncs >= f.sync_at && f.sync_count > 0) f.syncs = 0;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned) {
  *event = new qm_host_event;
  g_events.insert(*event);
  return faults().sticky;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t) {
  if (!g_events.count(event)) return cudaErrorInvalidResourceHandle;
  event->at = std::chrono::steady_clock::now();
  event->recorded = true;
  return faults().sticky;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (!g_events.count(event)) return cudaErrorInvalidResourceHandle;
  return fire_sync();
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t stop) {
  if (!g_events.count(start) || !g_events.count(stop) || !start->recorded || !stop->recorded)
    return cudaErrorInvalidResourceHandle;
  *ms = std::chrono::duration<float, std::milli>(stop->at - start->at).count();
  return faults().sticky;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (!g_events.erase(event)) return cudaErrorInvalidResourceHandle;
  delete event;
  return cudaSuccess;
}

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch) {
  if (type != CUFFT_Z2Z || batch != 1) return CUFFT_INVALID_TYPE;
  if (nx < 1) return CUFFT_INVALID_SIZE;
  fftw_plan p = make_plan(nx, FFTW_BACKWARD);
  if (!p) return CUFFT_SETUP_FAILED;
  const int id = g_next_plan++;
  g_plans[id] = host_plan{p, nullptr, nx};
  *plan = id;
  return CUFFT_SUCCESS;
}

cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* in, cufftDoubleComplex* out,
                         int direction) {
  auto it = g_plans.find(plan);
  if (it == g_plans.end()) return CUFFT_INVALID_PLAN;
  if (faults().sticky != cudaSuccess) return CUFFT_EXEC_FAILED;
  host_plan& hp = it->second;
  if (reinterpret_cast<uintptr_t>(in) % 64 || reinterpret_cast<uintptr_t>(out) % 64)
    return CUFFT_UNALIGNED_DATA;
  // The plans are in place; an out-of-place call transforms a copy in the output.
  if (in != out) {
    std::memmove(out, in, sizeof(cufftDoubleComplex) * static_cast<size_t>(hp.n));
    in = out;
  }
  if (direction == CUFFT_INVERSE) {
    fftw_execute_dft(hp.forward, reinterpret_cast<fftw_complex*>(in),
                     reinterpret_cast<fftw_complex*>(out));
  } else if (direction == CUFFT_FORWARD) {
    if (!hp.backward) hp.backward = make_plan(hp.n, FFTW_FORWARD);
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
  fftw_destroy_plan(it->second.forward);
  if (it->second.backward) fftw_destroy_plan(it->second.backward);
  g_plans.erase(it);
  return CUFFT_SUCCESS;
}
