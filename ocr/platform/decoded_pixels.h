// What every decoder of ocr/platform/ shares: the pixel cap and compositing over white. Private to ocr/platform/.
#pragma once

#include <cstdint>

#include "ocr/platform/image.h"

namespace ocr::platform {

inline bool within_pixel_cap(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImagePixels && height <= kMaxImagePixels &&
         width * height <= kMaxImagePixels;
}

// One channel of a pixel with straight (not premultiplied) alpha `a`, composited over white: c·a + 255·(1 − a).
inline uint8_t over_white(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
}

}  // namespace ocr::platform
