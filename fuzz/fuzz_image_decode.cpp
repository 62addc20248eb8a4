// Fuzzes image decoding (ocr/platform/image.h): any bytes either give no source, no image, or an image whose
// size is positive and within kMaxImagePixels and whose pixel buffer holds exactly width × height RGB triples.
// A decoder that throws std::exception (out of memory) counts as a refusal, as it does in ocr::recognize.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "ocr/platform/image.h"

namespace platform = ocr::platform;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::image_silence_decoders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<platform::Image> image;
  try {
    const platform::ImageSourcePtr source =
        platform::image_source_from_bytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!source) return 0;
    image = platform::image_decode_first(*source);
  } catch (const std::exception&) {
    return 0;
  }
  if (!image) return 0;
  const int64_t width = platform::image_width(*image);
  const int64_t height = platform::image_height(*image);
  FUZZ_CHECK(width > 0 && height > 0);
  FUZZ_CHECK(width <= platform::kMaxImagePixels / height);
  FUZZ_CHECK(image->rgb.size() == static_cast<size_t>(width * height * 3));
  // Read every byte, so that a buffer shorter than it claims shows up under AddressSanitizer.
  unsigned sum = 0;
  for (const uint8_t byte : image->rgb) sum += byte;
  volatile unsigned sink = sum;
  (void)sink;
  return 0;
}
