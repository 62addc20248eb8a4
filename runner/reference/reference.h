// Plain scalar versions of the heavy operations, written for clarity and never optimised. Tests compare the
// oneDNN paths against them; the runner itself never calls them. All tensors are row-major NCHW floats.
#pragma once

#include <cstdint>
#include <vector>

namespace runner::reference {

struct conv_params {
  int64_t group = 1;
  int64_t sh = 1, sw = 1;
  int64_t dh = 1, dw = 1;
  int64_t pt = 0, pl = 0, pb = 0, pr = 0;
  int64_t oph = 0, opw = 0;  // output_padding, ConvTranspose only
};

// x: [N, C, H, W]; w: [M, C/group, kh, kw]; b: [M] or empty. Returns y: [N, M, OH, OW] and its shape.
std::vector<float> conv(const std::vector<float>& x, const std::vector<int64_t>& xs, const std::vector<float>& w,
                        const std::vector<int64_t>& ws, const std::vector<float>& b, const conv_params& p,
                        std::vector<int64_t>& ys);

// x: [N, C, H, W]; w: [C, M/group, kh, kw] (ONNX ConvTranspose layout); b: [M] or empty.
std::vector<float> conv_transpose(const std::vector<float>& x, const std::vector<int64_t>& xs,
                                  const std::vector<float>& w, const std::vector<int64_t>& ws,
                                  const std::vector<float>& b, const conv_params& p, std::vector<int64_t>& ys);

enum class pool_kind { max, average_exclude_pad, average_include_pad };

// Output size is floor-based unless ceil_mode; windows are clipped to the padded input.
std::vector<float> pool(const std::vector<float>& x, const std::vector<int64_t>& xs, pool_kind kind, int64_t kh,
                        int64_t kw, const conv_params& p, bool ceil_mode, std::vector<int64_t>& ys);

// a: [batch, M, K], b: [batch or 1, K, N] -> [batch, M, N].
std::vector<float> mat_mul(const std::vector<float>& a, const std::vector<float>& b, int64_t batch, int64_t m,
                           int64_t k, int64_t n, bool b_shared);

}  // namespace runner::reference
