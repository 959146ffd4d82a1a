// One squaring step of the host build, on its own four-step transform ("step") and on the
// reference whole-length FFTW transform ("reference", QM_HOST_TRANSFORM=fftw), side by side
// in the same run with the floor of the reference (the two raw transforms of n/2 points,
// planned as the host stand-in plans them) and with one squaring modulo 2^q - 1 in GMP,
// for q near the largest exponent the length takes. "err" is the largest round-off error
// of a few measured steps after the timed ones.
// The thread count is the stand-in's (OMP_NUM_THREADS); bench/run.sh runs it twice.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/settings.h"
#include "core/host/fused_square.h"
#include "core/kernels.h"
#include "core/layout.h"
#include "core/square.h"

namespace {

constexpr int lengths[] = {1 << 10, 16 << 10, 64 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20};

// The largest exponent whose smallest admissible length is at most n (the lower bound of
// the length choice, lo(p) = 0.0366 * p^1.0222), lowered to a prime.
int exponent_for(int n) {
  int q = static_cast<int>(std::pow(n / 0.03660438358725813, 1.0 / 1.0221799779697));
  if (q % 2 == 0) --q;
  mpz_t p;
  mpz_init_set_ui(p, static_cast<unsigned long>(q));
  while (!mpz_probab_prime_p(p, 25)) mpz_sub_ui(p, p, 2);
  q = static_cast<int>(mpz_get_ui(p));
  mpz_clear(p);
  return q;
}

// Everything the squaring step reads for one length. The layout lives in globals, so each
// length keeps its own set and swaps it in before it runs: the lengths can then be
// interleaved without building tables again.
struct step_state {
  int q = 0, n = 0, offset = 0, j = 0;
  float maxerr = 0.0f;
  double *x, *ct, *ttp, *ttp2, *ttp1;
  unsigned* s;
  int *xint, *data, *carry;
  long long* carryl;
  float* err;
  cufftHandle plan;
  double ttpinc[3];
  int qn[2];
};
std::map<int, step_state> g_steps;
step_state* g_active = nullptr;

void save_globals(step_state& st) {
  st.x = g_x; st.ct = g_ct; st.ttp = g_ttp; st.ttp2 = g_ttp2; st.ttp1 = g_ttp1; st.s = g_s;
  st.xint = g_xint; st.data = g_data; st.carry = g_carry; st.carryl = g_carryl;
  st.err = g_err; st.plan = g_plan;
  std::memcpy(st.ttpinc, g_ttpinc, sizeof st.ttpinc);
  std::memcpy(st.qn, g_qn, sizeof st.qn);
}

void load_globals(const step_state& st) {
  g_x = st.x; g_ct = st.ct; g_ttp = st.ttp; g_ttp2 = st.ttp2; g_ttp1 = st.ttp1; g_s = st.s;
  g_xint = st.xint; g_data = st.data; g_carry = st.carry; g_carryl = st.carryl;
  g_err = st.err; g_plan = st.plan;
  std::memcpy(g_ttpinc, st.ttpinc, sizeof st.ttpinc);
  std::memcpy(g_qn, st.qn, sizeof st.qn);
}

// The state for length n, made on first use from random balanced digits (every digit
// in [-2^(Q-1), 2^(Q-1)) fits both widths), so that every step works on a full-size
// number from the start.
step_state& activate(int n) {
  auto [it, fresh] = g_steps.try_emplace(n);
  step_state& st = it->second;
  if (fresh) {
    st.n = n;
    st.q = exponent_for(n);
    alloc_gpu_mem(n);
    write_gpu_data(st.q, n);
    std::vector<int> digits(static_cast<size_t>(n));
    std::mt19937 rng(12345);
    const int half = 1 << (st.q / n - 1);
    std::uniform_int_distribution<int> pick(-half, half - 1);
    for (int& d : digits) d = pick(rng);
    st.offset = static_cast<int>(rng() % static_cast<unsigned>(st.q));
    init_x(digits.data(), nullptr, st.q, n, &st.offset);
    save_globals(st);
  }
  if (g_active != &st) load_globals(st);
  g_active = &st;
  return st;
}

// The planner flags of the host stand-in (QM_FFTW_PLANNER: estimate, patient, else measure).
unsigned stand_in_flags() {
  const char* e = std::getenv("QM_FFTW_PLANNER");
  if (e && std::strcmp(e, "estimate") == 0) return FFTW_ESTIMATE;
  if (e && std::strcmp(e, "patient") == 0) return FFTW_PATIENT;
  return FFTW_MEASURE;
}

// The squaring step on the host's transform: 1 the four-step one (where the length takes
// it, else the reference), 0 the reference (the whole-length FFTW plan).
void step_on(benchmark::State& state, int transform) {
  step_state& st = activate(static_cast<int>(state.range(0)));
  g_host_transform = transform;
  // No periodic error measurement: the step of nearly every iteration of a run.
  g_ei = 0;
  g_pf = 0;
  // An untimed step first: the reference's plan is made on its first use.
  lucas_square(st.q, st.n, ++st.j, 0, &st.offset, &st.maxerr, 0);
  for (auto _ : state) lucas_square(st.q, st.n, ++st.j, 0, &st.offset, &st.maxerr, 0);
  // Steps with the error read back, untimed: a benchmark of a broken step is worthless,
  // and the largest of their errors compares the transforms' round-off.
  float worst = 0.0f;
  for (int k = 0; k < 8; ++k) {
    float maxerr = 0.0f;
    const float e = lucas_square(st.q, st.n, ++st.j, 0, &st.offset, &maxerr, QM_SQ_FULL);
    if (!(e >= 0.0f && e < 0.4f)) state.SkipWithError("round-off error out of range");
    worst = std::max(worst, e);
  }
  state.counters["err"] = worst;
  state.counters["q"] = st.q;
}

// QM_HOST_TRANSFORM=four-step: the four-step transform at every length, to choose where it
// takes over.
void BM_step(benchmark::State& state) {
  const char* e = std::getenv("QM_HOST_TRANSFORM");
  step_on(state, e && std::strcmp(e, "four-step") == 0 ? 2 : 1);
}
void BM_reference(benchmark::State& state) { step_on(state, 0); }

void BM_raw_pair(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The same length on the same stand-in first, so that its plan (and wisdom) exists.
  activate(n);
  // In place on memory as the stand-in gives the steps' arrays (on huge pages where
  // granted) with its thread count and flags: with its wisdom in memory this is the
  // stand-in's plan. Zeros: transform time does not depend on the values (no subnormals),
  // and repeated pairs could otherwise overflow.
  static std::map<int, std::pair<fftw_complex*, fftw_plan>> plans;
  auto& [buf, plan] = plans[n];
  if (!buf) {
    buf = static_cast<fftw_complex*>(qm_host_alloc(sizeof(fftw_complex) * (n / 2)));
    if (!buf) {
      state.SkipWithError("no memory for the transform pair");
      return;
    }
    fftw_plan_with_nthreads(qm_host_threads());
    plan = fftw_plan_dft_1d(n / 2, buf, buf, FFTW_BACKWARD, stand_in_flags());
    std::memset(buf, 0, sizeof(fftw_complex) * (n / 2));
  }
  for (auto _ : state) {
    fftw_execute_dft(plan, buf, buf);
    fftw_execute_dft(plan, buf, buf);
    benchmark::ClobberMemory();
  }
}

// s <- s^2 mod 2^q - 1: the product, then the high part added to the low q bits.
void BM_gmp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const unsigned long q = static_cast<unsigned long>(exponent_for(n));
  mpz_t s, t, hi, m;
  mpz_inits(s, t, hi, m, nullptr);
  mpz_ui_pow_ui(m, 2, q);
  mpz_sub_ui(m, m, 1);
  gmp_randstate_t rs;
  gmp_randinit_default(rs);
  mpz_urandomb(s, rs, q);
  for (auto _ : state) {
    mpz_mul(t, s, s);
    mpz_tdiv_q_2exp(hi, t, q);
    mpz_tdiv_r_2exp(s, t, q);
    mpz_add(s, s, hi);
    if (mpz_cmp(s, m) >= 0) mpz_sub(s, s, m);
  }
  gmp_randclear(rs);
  mpz_clears(s, t, hi, m, nullptr);
}

// The console output, then the table of medians (or of the single runs) with the ratios.
class table_reporter : public benchmark::ConsoleReporter {
 public:
  table_reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      const int n = std::atoi(r.run_name.args.c_str());
      auto& cell = ms_[n][name];
      // A median replaces the single runs it summarises.
      if (aggregate || !cell.second) cell = {r.GetAdjustedRealTime(), aggregate};
      if (name == "BM_step" && r.counters.count("q")) q_[n] = r.counters.at("q");
      if (r.counters.count("err")) err_[n][name] = std::max(err_[n][name], r.counters.at("err").value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsquaring step, %d thread%s (real time, ms; medians when repeated)\n",
                qm_host_threads(), qm_host_threads() == 1 ? "" : "s");
    std::printf("%8s %10s %9s %9s %9s %9s %9s %9s %9s %8s %8s %8s\n", "n", "q", "step",
                "reference", "raw pair", "gmp", "step/raw", "ref/raw", "step/ref", "err",
                "ref err", "gmp/step");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (auto& [n, row] : ms_) {
      const double step = row["BM_step"].first, ref = row["BM_reference"].first,
                   raw = row["BM_raw_pair"].first, gmp = row["BM_gmp"].first;
      std::printf("%7dK %10.0f %9.3f %9.3f %9.3f %9.3f %9.2f %9.2f %9.2f %8.4f %8.4f %8.1f\n",
                  n / 1024, q_[n], step, ref, raw, gmp, ratio(step, raw), ratio(ref, raw),
                  ratio(step, ref), err_[n]["BM_step"], err_[n]["BM_reference"],
                  ratio(gmp, step));
    }
    std::fflush(stdout);
  }

 private:
  std::map<int, std::map<std::string, std::pair<double, bool>>> ms_;
  std::map<int, double> q_;
  std::map<int, std::map<std::string, double>> err_;
};

void lengths_of(benchmark::internal::Benchmark* b) {
  for (const int n : lengths) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_step)->Apply(lengths_of);
BENCHMARK(BM_reference)->Apply(lengths_of);
BENCHMARK(BM_raw_pair)->Apply(lengths_of);
BENCHMARK(BM_gmp)->Apply(lengths_of);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  table_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
