#include "emu/emu_runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

// The bounds of the section that holds every __shared__ variable (made by the linker).
extern "C" char __start_qm_emu_shared[] __attribute__((weak));
extern "C" char __stop_qm_emu_shared[] __attribute__((weak));

namespace {

// A reusable barrier whose party count shrinks when a member leaves. Arrivals are
// acquire-release read-modify-writes and the last one publishes the new phase with a
// release store, so every write before the barrier happens before every read after it
// (as ThreadSanitizer sees it too). Waiting sleeps in the kernel: a team outnumbers the
// cores. (A mutex and condition variable here cost about 1 ms a phase for 128 threads.)
class team_barrier {
 public:
  explicit team_barrier(int parties) : expected_(parties), remaining_(parties) {}

  // Only while no member is between arriving and leaving.
  void reset(int parties) {
    expected_.store(parties);
    remaining_.store(parties);
  }

  // The last arrival runs last() before it lets the others go.
  template <typename F>
  void arrive_and_wait(F last) {
    const uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrive(last)) return;
    for (uint32_t p = phase; p == phase; p = phase_.load(std::memory_order_acquire))
      phase_.wait(p, std::memory_order_acquire);
  }

  // Arrives for this phase and leaves for the rest of the block.
  void arrive_and_drop() {
    expected_.fetch_sub(1);
    arrive([] {});
  }

 private:
  // True for the last arrival, which starts the next phase.
  template <typename F>
  bool arrive(F last) {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    last();
    remaining_.store(expected_.load());
    phase_.fetch_add(1, std::memory_order_release);
    phase_.notify_all();
    return true;
  }

  std::atomic<int> expected_;
  std::atomic<int> remaining_;
  std::atomic<uint32_t> phase_{0};
};

// Host threads kept between launches: thread i plays GPU thread i of every block.
class thread_pool {
 public:
  ~thread_pool() {
    {
      std::lock_guard lk(m_);
      quit_ = true;
      ++round_;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // Runs job(i) on threads 0 .. threads-1 and returns when all have finished.
  void run(int threads, const std::function<void(int)>& job) {
    while (static_cast<int>(workers_.size()) < threads) {
      const int i = static_cast<int>(workers_.size());
      workers_.emplace_back([this, i, seen = round_] { work(i, seen); });
    }
    {
      std::lock_guard lk(m_);
      job_ = &job;
      active_ = threads;
      running_ = threads;
      ++round_;
    }
    wake_.notify_all();
    std::unique_lock lk(m_);
    done_.wait(lk, [&] { return running_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(int i, uint64_t seen) {
    for (;;) {
      const std::function<void(int)>* job;
      {
        std::unique_lock lk(m_);
        wake_.wait(lk, [&] { return round_ != seen; });
        seen = round_;
        if (quit_) return;
        if (i >= active_) continue;
        job = job_;
      }
      (*job)(i);
      std::lock_guard lk(m_);
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t round_ = 0;
  int active_ = 0;
  int running_ = 0;
  bool quit_ = false;
};

thread_pool g_pool;
thread_local team_barrier* t_sync = nullptr;
std::atomic<bool> g_busy{false};
std::atomic<uint64_t> g_launches{0};

void poison_shared() {
  char* const begin = __start_qm_emu_shared;
  char* const end = __stop_qm_emu_shared;
  if (begin != end) std::memset(begin, 0xff, static_cast<size_t>(end - begin));
}

template <typename T>
T atomic_max(T* address, T value) {
  std::atomic_ref<T> cell(*address);
  T old = cell.load();
  while (old < value && !cell.compare_exchange_weak(old, value)) {
  }
  return old;
}

}  // namespace

void __syncthreads() {
  t_sync->arrive_and_wait([] {});
}

int atomicMax(int* address, int value) { return atomic_max(address, value); }
unsigned atomicMax(unsigned* address, unsigned value) { return atomic_max(address, value); }
int atomicAdd(int* address, int value) {
  // Wraps like the device's add instead of overflowing.
  std::atomic_ref<unsigned> cell(*reinterpret_cast<unsigned*>(address));
  return static_cast<int>(cell.fetch_add(static_cast<unsigned>(value)));
}
unsigned atomicAdd(unsigned* address, unsigned value) {
  return std::atomic_ref<unsigned>(*address).fetch_add(value);
}
unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
  return std::atomic_ref<unsigned long long>(*address).fetch_add(value);
}

void emu_run(int blocks, int threads, std::initializer_list<const void*> device_memory,
             const std::function<void()>& block) {
  if (g_busy.exchange(true)) {
    std::fprintf(stderr, "emu: two launches at once\n");
    std::abort();
  }
  // The stand-in refuses shapes a device refuses, so a team is at most 1024 threads.
  if (const qm_launch run(blocks, threads, device_memory); run) {
    g_launches.fetch_add(1);
    team_barrier edge(threads);
    team_barrier sync(threads);
    g_pool.run(threads, [&](int t) {
      t_sync = &sync;
      threadIdx = {static_cast<unsigned>(t), 0, 0};
      blockDim = {static_cast<unsigned>(threads), 1, 1};
      gridDim = {static_cast<unsigned>(blocks), 1, 1};
      // Between blocks, when every member has left the last one and before any starts
      // the next: refill the block storage and rearm the barrier.
      const auto between = [&] {
        poison_shared();
        sync.reset(threads);
      };
      edge.arrive_and_wait(between);
      for (int k = 0; k < blocks; ++k) {
        blockIdx = {static_cast<unsigned>(blocks - 1 - k), 0, 0};
        block();
        sync.arrive_and_drop();
        edge.arrive_and_wait(between);
      }
      t_sync = nullptr;
    });
  }
  g_busy.store(false);
}

uint64_t emu_launch_count() { return g_launches.load(); }
