/*
 * Draws scenes of bitmap text with repeatable noise and turns them into model input, along with a
 * hash that ties a tensor to the fixture made from it. make_input walks scene, channel, row and
 * column and asks pixel for an 8-bit level; pixel adds noise from mix to the ink or paper level
 * that ink_line decides through glyph_of. Nothing is kept between calls, so a pixel depends on its
 * scene and coordinates alone. The arithmetic has to stay as it is to the last bit, because fnv1a
 * hashes the resulting floats.
 */
#include "tests/runner/reference/synthetic_text.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <optional>

namespace synthetic_text {
namespace {

using glyph = std::array<uint8_t, 7>;  // rows top to bottom; bit 4 is the leftmost column

// Both tables are indexed by distance from '0' or 'A', so their entries must stay in character
// order. A space gives a blank glyph, while a character such as a lower-case letter gives nullopt.
std::optional<glyph> glyph_of(char c) {
  static constexpr std::array<glyph, 10> digits{{
      {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
      {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
      {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
      {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
      {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
      {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
      {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
      {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
      {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
      {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
  }};
  static constexpr std::array<glyph, 26> capitals{{
      {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
      {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},
      {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
      {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
      {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},
      {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
      {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},
      {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
      {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
      {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
      {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
      {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
      {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
  }};
  if (c == ' ') return glyph{};
  if (c >= '0' && c <= '9') return digits[static_cast<size_t>(c - '0')];
  if (c >= 'A' && c <= 'Z') return capitals[static_cast<size_t>(c - 'A')];
  return std::nullopt;
}

// Unsigned arithmetic wraps by definition, so the noise is the same on every platform.
uint32_t mix(uint32_t x, uint32_t y, uint32_t c) {
  uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (c * 0xC2B2AE3Du);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// The first line whose glyph covers (x, y), or null for paper.
const line* ink_line(const scene& s, int x, int y) {
  for (const line& l : s.lines) {
    const int k = l.scale;
    const int dx = x - l.x0;
    const int dy = y - l.y0;
    // Negative offsets must go before the division: with scale 2, dx = -1 would truncate to cell 0
    // and count as inside the first glyph.
    if (dx < 0 || dy < 0 || dy >= 7 * k) continue;
    const int index = dx / (6 * k);
    if (static_cast<size_t>(index) >= l.text.size()) continue;
    // With scale 2 a cell is 12 pixels wide: dx = 27 falls in cell 2, and (27 - 24) / 2 gives
    // glyph column 1.
    const int gx = (dx - index * 6 * k) / k;
    const int gy = dy / k;
    // The sixth column of a cell is the gap between glyphs; letting it through would make the
    // shift below negative.
    if (gx >= 5) continue;
    const std::optional<glyph> g = glyph_of(l.text[static_cast<size_t>(index)]);
    assert(g.has_value() && "a scene uses a character without a glyph");
    if (g && ((*g)[static_cast<size_t>(gy)] >> (4 - gx)) & 1) return &l;
  }
  return nullptr;
}

int pixel(const scene& s, int x, int y, int c) {
  // A turned scene reads the opposite point: in a 192x48 scene (0, 0) takes its ink and noise from
  // (191, 47).
  const int ux = s.turned ? s.width - 1 - x : x;
  const int uy = s.turned ? s.height - 1 - y : y;
  const int n =
      static_cast<int>(mix(static_cast<uint32_t>(ux), static_cast<uint32_t>(uy), static_cast<uint32_t>(c)) & 15u);
  const line* l = ink_line(s, ux, uy);
  // Noise adds 0 to 15, so paper lies in 224..239 and the default ink 24 in channel 2 in 40..55.
  return l != nullptr ? l->ink + 8 * c + n : 224 + n;
}

}  // namespace

runner::Tensor make_input(std::span<const scene> scenes, normalization norm) {
  static constexpr std::array<double, 3> mean{0.485, 0.456, 0.406};
  static constexpr std::array<double, 3> stddev{0.229, 0.224, 0.225};
  assert(!scenes.empty());
  const int width = scenes.front().width;
  const int height = scenes.front().height;
  const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
  runner::Tensor t;
  t.shape = {static_cast<int64_t>(scenes.size()), 3, height, width};
  t.data.resize(scenes.size() * 3 * plane);
  for (size_t n = 0; n < scenes.size(); ++n) {
    const scene& s = scenes[n];
    assert(s.width == width && s.height == height && "a batch needs one size");
    for (int c = 0; c < 3; ++c) {
      // Planes lie one after the other: scene 1, channel 2 starts at plane 5.
      float* out = t.data.data() + (n * 3 + static_cast<size_t>(c)) * plane;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const double p = pixel(s, x, y, c);
          const double v = norm == normalization::detector
                               ? (p / 255 - mean[static_cast<size_t>(c)]) / stddev[static_cast<size_t>(c)]
                               : (p / 255 - 0.5) / 0.5;
          // The value is computed in double and rounded to float once; rounding earlier could
          // change the last bit and with it the hash.
          out[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = static_cast<float>(v);
        }
      }
    }
  }
  return t;
}

uint32_t fnv1a(std::span<const float> values) {
  static_assert(std::endian::native == std::endian::little, "the fixtures hash little-endian bytes");
  uint32_t h = 0x811C9DC5u;
  for (float v : values) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    // The xor comes before the multiplication, as FNV-1a requires, and the bytes are unsigned so
    // that none is sign-extended.
    for (unsigned char b : bytes) h = (h ^ b) * 0x01000193u;
  }
  return h;
}

}  // namespace synthetic_text
