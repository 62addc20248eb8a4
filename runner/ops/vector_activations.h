// The activations a hand-written AVX-512 step computes as it stores its sums (relu, linear, clip, hard swish), for
// the steps' files to share. Compiled only into functions that carry the avx512f target attribute. Internal to the
// runner.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "runner/graph.h"

namespace runner::ops::vector {

// GCC 12's _mm512_max_ps and _mm512_min_ps read an undefined vector (a false -Wmaybe-uninitialized): their
// zero-masked forms with every lane kept are the same instructions.
__attribute__((target("avx512f"))) inline __m512 max_of(__m512 a, __m512 b) {
  return _mm512_maskz_max_ps(static_cast<__mmask16>(0xFFFF), a, b);
}
__attribute__((target("avx512f"))) inline __m512 min_of(__m512 a, __m512 b) {
  return _mm512_maskz_min_ps(static_cast<__mmask16>(0xFFFF), a, b);
}

// Whether `ops` are all activations that activate() computes.
inline bool computes(const std::vector<post_op>& ops) {
  return std::all_of(ops.begin(), ops.end(), [](const post_op& op) {
    return op.type == post_op::kind::relu || op.type == post_op::kind::linear || op.type == post_op::kind::clip ||
           op.type == post_op::kind::hard_swish;
  });
}

__attribute__((target("avx512f"))) inline __m512 activate(__m512 v, const post_op* ops, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const post_op& op = ops[k];
    switch (op.type) {
      case post_op::kind::relu:
        v = op.alpha == 0 ? max_of(v, _mm512_setzero_ps())
                          : _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ), v,
                                               _mm512_set1_ps(op.alpha));
        break;
      case post_op::kind::linear: v = _mm512_fmadd_ps(v, _mm512_set1_ps(op.alpha), _mm512_set1_ps(op.beta)); break;
      case post_op::kind::clip: v = min_of(max_of(v, _mm512_set1_ps(op.alpha)), _mm512_set1_ps(op.beta)); break;
      case post_op::kind::hard_swish: {
        // x * min(max(x + 3, 0), 6) / 6
        const __m512 gate =
            min_of(max_of(_mm512_add_ps(v, _mm512_set1_ps(3.0f)), _mm512_setzero_ps()), _mm512_set1_ps(6.0f));
        v = _mm512_mul_ps(_mm512_mul_ps(v, gate), _mm512_set1_ps(1.0f / 6.0f));
        break;
      }
      default: assert(false && "computes() refuses this post-op"); break;
    }
  }
  return v;
}

}  // namespace runner::ops::vector
