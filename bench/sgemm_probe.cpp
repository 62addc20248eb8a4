// The fp32 compute rate of this CPU as the models' convolutions can reach it: oneDNN's own SGEMM on square
// 1024-sized matrices (the convolution kernels run at the same rate on their large shapes), the median of RUNS calls
// after WARMUP calls, at the thread count oneDNN is given (pin it with taskset). runner_bench.sh divides each
// model's multiply-adds by this rate to get the compute bound its forward pass is measured against.
//
//   sgemm_probe [--threads N] [--runs R] [--warmup W] [--size S] [--bf16]
//
// Prints `sgemm_gflops G` (median) and `sgemm_best_gflops G` (fastest call). With --bf16, the rate of a oneDNN
// matmul of bfloat16 matrices with a float result instead (the bound of bf16 convolutions), as `bf16_matmul_gflops`
// and `bf16_matmul_best_gflops`, with the instruction set oneDNN ran it with as `isa`.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dnnl.hpp>
#include <string_view>
#include <vector>

namespace {

struct options {
  int threads = 1;
  int runs = 15;
  int warmup = 3;
  int size = 1024;
  bool bf16 = false;
};

bool parse_options(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bf16") {
      o.bf16 = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const int value = std::atoi(argv[++i]);
    if (arg == "--threads")
      o.threads = value;
    else if (arg == "--runs")
      o.runs = value;
    else if (arg == "--warmup")
      o.warmup = value;
    else if (arg == "--size")
      o.size = value;
    else
      return false;
  }
  return o.threads > 0 && o.runs > 0 && o.warmup >= 0 && o.size >= 64 && o.size <= 8192;
}

// Seconds of each of `calls` calls of `step`.
template <typename Step>
std::vector<double> timed(int calls, Step step) {
  std::vector<double> seconds;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) return {};
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

// n x n by n x n in bfloat16, summed and written in float, by oneDNN's matmul.
std::vector<double> bf16_matmul_seconds(const options& o) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::dim n = o.size;
  const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const dnnl::memory::desc a_md({n, n}, dt::bf16, tag::ab), b_md({n, n}, dt::bf16, tag::any),
      c_md({n, n}, dt::f32, tag::ab);
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, c_md), engine);
  std::vector<float> a(n * n), b(n * n);
  for (size_t k = 0; k < a.size(); ++k) {
    a[k] = static_cast<float>(k % 17) * 0.01f - 0.08f;
    b[k] = static_cast<float>(k % 13) * 0.02f - 0.12f;
  }
  // The operands converted to bfloat16 (and B to the layout the kernel wants) by reorders, outside the timing.
  dnnl::memory a_f32({{n, n}, dt::f32, tag::ab}, engine, a.data()), b_f32({{n, n}, dt::f32, tag::ab}, engine, b.data());
  dnnl::memory a_mem(a_md, engine), b_mem(pd.weights_desc(), engine), c_mem(c_md, engine);
  dnnl::reorder(a_f32, a_mem).execute(stream, a_f32, a_mem);
  dnnl::reorder(b_f32, b_mem).execute(stream, b_f32, b_mem);
  stream.wait();
  const dnnl::matmul matmul(pd);
  std::printf("bf16_matmul_impl %s\n", pd.impl_info_str());
  return timed(o.warmup + o.runs, [&] {
    matmul.execute(stream, {{DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}});
    stream.wait();
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: sgemm_probe [--threads N] [--runs R] [--warmup W] [--size S]\n");
    return 2;
  }
  omp_set_num_threads(o.threads);
  const dnnl_dim_t n = o.size;
  if (o.bf16) {
    std::vector<double> seconds = bf16_matmul_seconds(o);
    seconds.erase(seconds.begin(), seconds.begin() + o.warmup);
    std::sort(seconds.begin(), seconds.end());
    const size_t h = seconds.size() / 2;
    const double median = seconds.size() % 2 == 1 ? seconds[h] : (seconds[h - 1] + seconds[h]) / 2;
    const double flop = 2.0 * static_cast<double>(n) * n * n;
    const dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
    std::printf("bf16_matmul_gflops %.2f\nbf16_matmul_best_gflops %.2f\nisa %s\n", flop / median * 1e-9,
                flop / seconds.front() * 1e-9,
                isa == dnnl::cpu_isa::avx512_core_bf16  ? "avx512_core_bf16"
                : isa == dnnl::cpu_isa::avx512_core_amx ? "avx512_core_amx"
                                                        : "other");
    return 0;
  }
  // Values that stay finite and away from denormals through any number of calls (C is overwritten: beta = 0).
  std::vector<float> a(n * n), b(n * n), c(n * n);
  for (size_t k = 0; k < a.size(); ++k) {
    a[k] = static_cast<float>(k % 17) * 0.01f - 0.08f;
    b[k] = static_cast<float>(k % 13) * 0.02f - 0.12f;
  }
  std::vector<double> seconds;
  for (int i = 0; i < o.warmup + o.runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (dnnl::sgemm('N', 'N', n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n) != dnnl::status::success) {
      std::fprintf(stderr, "sgemm_probe: dnnl::sgemm failed\n");
      return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i >= o.warmup) seconds.push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  const size_t h = seconds.size() / 2;
  const double median = seconds.size() % 2 == 1 ? seconds[h] : (seconds[h - 1] + seconds[h]) / 2;
  const double flop = 2.0 * static_cast<double>(n) * n * n;
  std::printf("sgemm_gflops %.2f\nsgemm_best_gflops %.2f\n", flop / median * 1e-9, flop / seconds.front() * 1e-9);
  return 0;
}
