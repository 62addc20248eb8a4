/*
 * Computes convolution, transposed convolution, pooling and matrix products with direct nested
 * loops over flat arrays. The functions share no state: the spatial ones derive the output shape,
 * store it in `ys` and then fill the result, while mat_mul takes its sizes from the caller. Sums
 * run in double and are rounded to float once at the end, which keeps rounding error small. Shapes
 * are not checked against the data, so callers must pass matching ones.
 */
#include "runner/reference/reference.h"

#include <algorithm>
#include <limits>

namespace runner::reference {

std::vector<float> conv(const std::vector<float>& x, const std::vector<int64_t>& xs, const std::vector<float>& w,
                        const std::vector<int64_t>& ws, const std::vector<float>& b, const conv_params& p,
                        std::vector<int64_t>& ys) {
  const int64_t n = xs[0], c = xs[1], h = xs[2], wd = xs[3];
  const int64_t m = ws[0], cg = ws[1], kh = ws[2], kw = ws[3];
  const int64_t mg = m / p.group;
  // A dilated kernel covers dh * (kh - 1) + 1 rows. With h = 5, kh = 3, padding 1 on both sides
  // and stride 2, this gives (5 + 2 - 2 - 1) / 2 + 1 = 3; with dilation 2 the kernel covers 5 rows
  // and the result is 2.
  const int64_t oh = (h + p.pt + p.pb - p.dh * (kh - 1) - 1) / p.sh + 1;
  const int64_t ow = (wd + p.pl + p.pr - p.dw * (kw - 1) - 1) / p.sw + 1;
  ys = {n, m, oh, ow};
  std::vector<float> y(n * m * oh * ow);
  for (int64_t in = 0; in < n; ++in)
    for (int64_t om = 0; om < m; ++om) {
      // Output channels are split evenly among the groups: with m = 6 and two groups, channels 0
      // to 2 read the first cg input channels and 3 to 5 the next cg.
      const int64_t grp = om / mg;
      for (int64_t oy = 0; oy < oh; ++oy)
        for (int64_t ox = 0; ox < ow; ++ox) {
          double acc = b.empty() ? 0.0 : b[om];
          for (int64_t ic = 0; ic < cg; ++ic) {
            const int64_t chan = grp * cg + ic;
            for (int64_t ky = 0; ky < kh; ++ky) {
              const int64_t iy = oy * p.sh - p.pt + ky * p.dh;
              // Padding counts as zeros, so positions outside the input are skipped instead of
              // read.
              if (iy < 0 || iy >= h) continue;
              for (int64_t kx = 0; kx < kw; ++kx) {
                const int64_t ix = ox * p.sw - p.pl + kx * p.dw;
                if (ix < 0 || ix >= wd) continue;
                // The input is indexed by the channel within the whole tensor, the weights by the
                // channel within the group. The product of two floats is exact in double.
                acc += double(x[((in * c + chan) * h + iy) * wd + ix]) * w[((om * cg + ic) * kh + ky) * kw + kx];
              }
            }
          }
          y[((in * m + om) * oh + oy) * ow + ox] = static_cast<float>(acc);
        }
    }
  return y;
}

std::vector<float> conv_transpose(const std::vector<float>& x, const std::vector<int64_t>& xs,
                                  const std::vector<float>& w, const std::vector<int64_t>& ws,
                                  const std::vector<float>& b, const conv_params& p, std::vector<int64_t>& ys) {
  const int64_t n = xs[0], c = xs[1], h = xs[2], wd = xs[3];
  const int64_t mg = ws[1], kh = ws[2], kw = ws[3];
  const int64_t m = mg * p.group, cg = c / p.group;
  // Inverts conv's size formula: 3 rows with stride 2, kernel 3 and padding 1 on both sides give 4
  // - 2 + 2 + 0 + 1 = 5. A conv maps both 5 and 6 rows to 3, and oph = 1 selects the 6.
  const int64_t oh = (h - 1) * p.sh - p.pt - p.pb + p.dh * (kh - 1) + p.oph + 1;
  const int64_t ow = (wd - 1) * p.sw - p.pl - p.pr + p.dw * (kw - 1) + p.opw + 1;
  ys = {n, m, oh, ow};
  // Many input pixels add to one output element, so the sums stay in double until all are in; the
  // bias is then added once per element.
  std::vector<double> acc(n * m * oh * ow, 0.0);
  // Scatter: every input pixel adds its weighted kernel into the output.
  for (int64_t in = 0; in < n; ++in)
    for (int64_t ic = 0; ic < c; ++ic) {
      const int64_t grp = ic / cg;
      for (int64_t iy = 0; iy < h; ++iy)
        for (int64_t ix = 0; ix < wd; ++ix) {
          const double v = x[((in * c + ic) * h + iy) * wd + ix];
          for (int64_t j = 0; j < mg; ++j)
            for (int64_t ky = 0; ky < kh; ++ky) {
              const int64_t oy = iy * p.sh - p.pt + ky * p.dh;
              if (oy < 0 || oy >= oh) continue;
              for (int64_t kx = 0; kx < kw; ++kx) {
                const int64_t ox = ix * p.sw - p.pl + kx * p.dw;
                if (ox < 0 || ox >= ow) continue;
                const int64_t om = grp * mg + j;
                acc[((in * m + om) * oh + oy) * ow + ox] += v * w[((ic * mg + j) * kh + ky) * kw + kx];
              }
            }
        }
    }
  std::vector<float> y(acc.size());
  for (size_t k = 0; k < acc.size(); ++k) {
    // Recovers the channel from the flat index: with planes of 4 elements and m = 3, element 17
    // lies in plane 4, which is channel 1 of the second image.
    const int64_t om = static_cast<int64_t>(k / (oh * ow)) % m;
    y[k] = static_cast<float>(acc[k] + (b.empty() ? 0.0 : b[om]));
  }
  return y;
}

std::vector<float> pool(const std::vector<float>& x, const std::vector<int64_t>& xs, pool_kind kind, int64_t kh,
                        int64_t kw, const conv_params& p, bool ceil_mode, std::vector<int64_t>& ys) {
  const int64_t n = xs[0], c = xs[1], h = xs[2], wd = xs[3];
  auto extent = [&](int64_t size, int64_t k, int64_t s, int64_t p0, int64_t p1) {
    const int64_t span = size + p0 + p1 - k;
    int64_t o = (ceil_mode ? (span + s - 1) / s : span / s) + 1;
    // Drops a last window that would start past the input. For size 3, kernel 2, stride 2 and
    // padding 1 on both sides, rounding up gives 3 windows, but the third would start at index 3,
    // so 2 remain.
    if (ceil_mode && (o - 1) * s >= size + p0) --o;
    return o;
  };
  const int64_t oh = extent(h, kh, p.sh, p.pt, p.pb), ow = extent(wd, kw, p.sw, p.pl, p.pr);
  ys = {n, c, oh, ow};
  std::vector<float> y(n * c * oh * ow);
  for (int64_t plane = 0; plane < n * c; ++plane)
    for (int64_t oy = 0; oy < oh; ++oy)
      for (int64_t ox = 0; ox < ow; ++ox) {
        double sum = 0;
        float top = -std::numeric_limits<float>::infinity();
        int64_t inside = 0, padded = 0;
        for (int64_t ky = 0; ky < kh; ++ky)
          for (int64_t kx = 0; kx < kw; ++kx) {
            // Only strides and padding are taken from `p`; its dilation is not applied to the
            // window.
            const int64_t iy = oy * p.sh - p.pt + ky, ix = ox * p.sw - p.pl + kx;
            // Positions in the explicit padding count for include_pad; positions past it (ceil_mode) never do.
            if (iy < h + p.pb && ix < wd + p.pr) ++padded;
            if (iy < 0 || iy >= h || ix < 0 || ix >= wd) continue;
            const float v = x[(plane * h + iy) * wd + ix];
            sum += v;
            top = std::max(top, v);
            ++inside;
          }
        float out = top;
        // The averages differ only in the divisor: a 2x2 window with one input element of 8 and
        // three padded positions gives 8 without the padding and 2 with it.
        if (kind == pool_kind::average_exclude_pad) out = static_cast<float>(sum / double(inside));
        if (kind == pool_kind::average_include_pad) out = static_cast<float>(sum / double(padded));
        y[(plane * oh + oy) * ow + ox] = out;
      }
  return y;
}

std::vector<float> mat_mul(const std::vector<float>& a, const std::vector<float>& b, int64_t batch, int64_t m,
                           int64_t k, int64_t n, bool b_shared) {
  std::vector<float> y(batch * m * n);
  for (int64_t bi = 0; bi < batch; ++bi) {
    const float* pa = a.data() + bi * m * k;
    // A shared `b` holds a single matrix, so its offset stays 0 for every batch.
    const float* pb = b.data() + (b_shared ? 0 : bi * k * n);
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double acc = 0;
        for (int64_t q = 0; q < k; ++q) acc += double(pa[i * k + q]) * pb[q * n + j];
        y[(bi * m + i) * n + j] = static_cast<float>(acc);
      }
  }
  return y;
}

}  // namespace runner::reference
