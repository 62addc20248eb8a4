// BMP decoding through gdk-pixbuf's BMP loader, which reads what writers produce: 1, 4, 8, 16, 24 and 32 bits,
// RLE4 and RLE8, BITFIELDS (with an alpha mask in V4 and V5 headers), bottom-up and top-down rows.
// Private to ocr/platform/ (image.cpp sends every BMP here).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ocr/platform/image.h"

namespace ocr::platform {

// What the BMP's headers declare, read without the loader: enough to refuse before any pixel memory is spent.
struct BmpHeader {
  int64_t width = 0;
  int64_t height = 0;  // positive, whichever way the rows are stored (a negative height: top-down)
  int bits_per_pixel = 0;
};

// The headers of `bmp`, or nothing when they are cut short or of a kind no BMP reader knows.
std::optional<BmpHeader> bmp_header(std::string_view bmp);

// Decodes a whole BMP file. Null when its header declares more than kMaxImagePixels, when it is malformed or ends
// before its last row, or when the loader cannot be opened.
std::unique_ptr<Image> decode_bmp(std::string_view bmp);

}  // namespace ocr::platform
