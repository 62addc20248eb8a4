// Image decoding: opens a file as an image source and decodes its first image into 8-bit RGB.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ocr::platform {

// The largest image decoded, in pixels (width × height). A header that declares more is refused before any
// pixel memory is spent.
inline constexpr int64_t kMaxImagePixels = 100'000'000;

// The largest file read, in bytes; a larger one is refused before it is read.
inline constexpr int64_t kMaxImageFileBytes = int64_t{512} << 20;

// The container formats told apart by their leading bytes.
enum class ImageFormat { png, jpeg, tiff, gif, webp, bmp, pnm, jp2, heif };

// An opened file whose content is in a format that a decoder here reads: its bytes and the sniffed format.
// Defined in image.cpp.
struct ImageSource;
struct ImageSourceDeleter {
  void operator()(ImageSource* source) const;
};
using ImageSourcePtr = std::unique_ptr<ImageSource, ImageSourceDeleter>;

// The format sniffed from the source's content.
ImageFormat image_source_format(const ImageSource& source);

// A decoded image: 8-bit RGB, three bytes a pixel, rows top to bottom with no padding. Transparent pixels have
// been composited onto white; the stored orientation has not been applied.
struct Image {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> rgb;
};

// Opens `path` literally as a file-system path (relative to the current directory when relative). Returns null
// when it is not a regular file, cannot be read, or holds no format that a decoder here reads. Never blocks on a
// FIFO or a device.
ImageSourcePtr image_source_open(const std::string& path);

// The same from bytes already in memory.
ImageSourcePtr image_source_from_bytes(std::string bytes);

// Decodes the first image of the source (page 0, frame 0, the primary image). Returns null when it cannot be
// decoded or exceeds kMaxImagePixels.
std::unique_ptr<Image> image_decode_first(const ImageSource& source);

inline int64_t image_width(const Image& image) { return image.width; }
inline int64_t image_height(const Image& image) { return image.height; }

// Switches off the decoders' messages on stderr; called once before the first image.
void image_silence_decoders();

}  // namespace ocr::platform
