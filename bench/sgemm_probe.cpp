// The fp32 compute rate of this CPU as the models' convolutions can reach it: oneDNN's own SGEMM on square
// 1024-sized matrices (the convolution kernels run at the same rate on their large shapes), the median of RUNS calls
// after WARMUP calls, at the thread count oneDNN is given (pin it with taskset). runner_bench.sh divides each
// model's multiply-adds by this rate to get the compute bound its forward pass is measured against.
//
//   sgemm_probe [--threads N] [--runs R] [--warmup W] [--size S]
//
// Prints `sgemm_gflops G` (median) and `sgemm_best_gflops G` (fastest call).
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
};

bool parse_options(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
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

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: sgemm_probe [--threads N] [--runs R] [--warmup W] [--size S]\n");
    return 2;
  }
  omp_set_num_threads(o.threads);
  const dnnl_dim_t n = o.size;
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
