// Image decoding over Leptonica (PNG, JPEG, TIFF, GIF, WebP, PNM, JPEG 2000), libheif (HEIC, AVIF) and
// gdk-pixbuf (BMP, in bmp_decoding.cpp).
//
// A file is read whole into memory from one descriptor, its format is sniffed from its leading bytes, the size
// its header declares is checked against kMaxImagePixels, and only then is the first image decoded, from memory,
// and turned into 8-bit RGB over white in one pass.
#include "ocr/platform/image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include "ocr/platform/bmp_decoding.h"
#include "ocr/platform/decoded_pixels.h"
#include "ocr/platform/handles.h"
#include "ocr/platform/interposition.h"
#include "ocr/platform/quiet_libraries.h"

extern "C" {
#include <dav1d/dav1d.h>
}

namespace ocr::platform {

struct ImageSource {
  std::string bytes;
  ImageFormat format;
};

void ImageSourceDeleter::operator()(ImageSource* source) const { delete source; }

ImageFormat image_source_format(const ImageSource& source) { return source.format; }

namespace {

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

bool is_pnm_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The format of `bytes` by its leading bytes alone, or nothing when no decoder here reads it.
std::optional<ImageFormat> sniff_format(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::png;
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return ImageFormat::jpeg;
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv)) return ImageFormat::tiff;
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return ImageFormat::gif;
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return ImageFormat::webp;
  if (bytes.size() >= 26 && starts_with(bytes, "BM"sv)) return ImageFormat::bmp;
  if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' && is_pnm_space(bytes[2])) {
    return ImageFormat::pnm;
  }
  if (starts_with(bytes, "\0\0\0\x0cjP  \r\n\x87\n"sv) || starts_with(bytes, "\xff\x4f\xff\x51"sv)) {
    return ImageFormat::jp2;
  }
  const HeifLibrary* heif = bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp"sv ? heif_library() : nullptr;
  if (heif != nullptr &&
      heif->check_filetype(reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<int>(std::min<size_t>(bytes.size(), 4096))) == heif_filetype_yes_supported) {
    return ImageFormat::heif;
  }
  return std::nullopt;
}

const l_uint8* byte_data(std::string_view bytes) { return reinterpret_cast<const l_uint8*>(bytes.data()); }

// ---- GIF: the first frame alone ----------------------------------------------------------------------------

// The first frame of a GIF, cut out as a GIF of its own, so that the decoder neither reads nor keeps the later
// frames; with the sizes the file declares and the transparent colour index of that frame (-1: none).
struct GifFirstFrame {
  std::string bytes;
  int64_t screen_width = 0;
  int64_t screen_height = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t left = 0;  // the frame's place on the screen, in pixels from the top left
  int64_t top = 0;
  int transparent_index = -1;
};

std::optional<GifFirstFrame> gif_first_frame(std::string_view gif) {
  const auto byte_at = [&](size_t at) { return static_cast<uint8_t>(gif[at]); };
  const auto u16_at = [&](size_t at) { return static_cast<int64_t>(byte_at(at) | (byte_at(at + 1) << 8)); };
  // Skips a chain of data sub-blocks starting at `at`; the position after its terminator, or nothing.
  const auto skip_sub_blocks = [&](size_t at) -> std::optional<size_t> {
    while (at < gif.size()) {
      const size_t length = byte_at(at);
      if (length == 0) return at + 1;
      at += length + 1;
    }
    return std::nullopt;
  };
  if (gif.size() < 13) return std::nullopt;
  GifFirstFrame frame;
  frame.screen_width = u16_at(6);
  frame.screen_height = u16_at(8);
  const uint8_t screen_flags = byte_at(10);
  size_t at = 13;
  if (screen_flags & 0x80) at += 3 * (size_t{1} << ((screen_flags & 7) + 1));
  int transparent_index = -1;
  while (at < gif.size()) {
    const uint8_t introducer = byte_at(at);
    if (introducer == 0x21) {  // an extension: label, then sub-blocks
      if (at + 2 > gif.size()) return std::nullopt;
      const uint8_t label = byte_at(at + 1);
      if (label == 0xf9 && at + 7 < gif.size() && byte_at(at + 2) == 4) {  // graphic control
        transparent_index = (byte_at(at + 3) & 1) ? byte_at(at + 6) : -1;
      }
      const auto next = skip_sub_blocks(at + 2);
      if (!next) return std::nullopt;
      at = *next;
    } else if (introducer == 0x2c) {  // an image: descriptor, optional colour table, code size, sub-blocks
      if (at + 11 > gif.size()) return std::nullopt;
      frame.left = u16_at(at + 1);
      frame.top = u16_at(at + 3);
      frame.width = u16_at(at + 5);
      frame.height = u16_at(at + 7);
      const uint8_t image_flags = byte_at(at + 9);
      size_t data = at + 10;
      if (image_flags & 0x80) data += 3 * (size_t{1} << ((image_flags & 7) + 1));
      const auto end = skip_sub_blocks(data + 1);
      if (data >= gif.size() || !end) return std::nullopt;
      frame.transparent_index = transparent_index;
      frame.bytes.reserve(*end + 1);
      frame.bytes.append(gif.substr(0, *end));
      frame.bytes.push_back(0x3b);  // the trailer
      return frame;
    } else {  // the trailer before any image, or not a GIF block
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- WebP: the first frame of an animation -----------------------------------------------------------------

// What a WebP holds: one still image (decoded as it is), an animation (its first frame re-wrapped as a still
// WebP, as the decoder reads stills only), or chunks that do not add up.
enum class WebpKind { still, animation, malformed };

struct WebpFirstFrame {
  WebpKind kind = WebpKind::still;
  std::string still;  // the first frame as a still WebP; animations only
  int64_t canvas_width = 0, canvas_height = 0, width = 0, height = 0;
  int64_t left = 0, top = 0;  // the frame's place on the canvas, in pixels from the top left
};

int64_t webp_u24_at(std::string_view webp, size_t at) {
  return static_cast<int64_t>(static_cast<uint8_t>(webp[at]) | (static_cast<uint8_t>(webp[at + 1]) << 8) |
                              (static_cast<uint8_t>(webp[at + 2]) << 16));
}

uint64_t webp_u32_at(std::string_view webp, size_t at) {
  return static_cast<uint64_t>(webp_u24_at(webp, at)) | (uint64_t{static_cast<uint8_t>(webp[at + 3])} << 24);
}

void put_u24(std::string& out, uint64_t v) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u32(std::string& out, uint64_t v) {
  put_u24(out, v);
  out.push_back(static_cast<char>((v >> 24) & 0xff));
}

// A still WebP of one frame's image chunk (VP8 or VP8L) and its alpha chunk (ALPH, or empty) of a frame of that
// size: lossy with separate alpha needs a VP8X header before them.
std::string still_webp(std::string_view alpha, std::string_view image, int64_t width, int64_t height) {
  std::string body;
  const auto put_chunk = [&](std::string_view chunk) {
    body.append(chunk);
    if (chunk.size() & 1) body.push_back('\0');
  };
  if (!alpha.empty() && image.substr(0, 4) == "VP8 ") {
    body.append("VP8X");
    put_u32(body, 10);
    body.push_back(0x10);  // alpha
    body.append(3, '\0');
    put_u24(body, static_cast<uint64_t>(width - 1));
    put_u24(body, static_cast<uint64_t>(height - 1));
    put_chunk(alpha);
  }
  put_chunk(image);
  std::string still;
  still.reserve(12 + body.size());
  still.append("RIFF");
  put_u32(still, 4 + body.size());
  still.append("WEBP");
  still.append(body);
  return still;
}

// Reads one ANMF chunk's payload (`length` bytes at `payload`) into `frame`: its place, its size and its image as
// a still WebP. False when its chunks do not add up or it holds no image.
bool read_animation_frame(std::string_view webp, size_t payload, uint64_t length, WebpFirstFrame& frame) {
  // Offset (2 × 24 bits), size less one (2 × 24 bits), duration, flags; then the frame's own chunks.
  if (length < 16) return false;
  frame.left = 2 * webp_u24_at(webp, payload);
  frame.top = 2 * webp_u24_at(webp, payload + 3);
  frame.width = 1 + webp_u24_at(webp, payload + 6);
  frame.height = 1 + webp_u24_at(webp, payload + 9);
  std::string_view alpha, image;
  for (size_t sub = payload + 16; sub + 8 <= payload + length;) {
    const uint64_t sub_length = webp_u32_at(webp, sub + 4);
    if (sub_length > payload + length - sub - 8) return false;
    const std::string_view chunk = webp.substr(sub, 8 + sub_length);
    const std::string_view kind = chunk.substr(0, 4);
    if (kind == "ALPH") alpha = chunk;
    if (kind == "VP8 " || kind == "VP8L") image = chunk;
    sub += 8 + sub_length + (sub_length & 1);
  }
  if (image.empty()) return false;
  frame.still = still_webp(alpha, image, frame.width, frame.height);
  return true;
}

WebpFirstFrame webp_first_frame(std::string_view webp) {
  WebpFirstFrame frame;
  // An extended file starts with VP8X: flags (0x02: animation), then the canvas size less one.
  if (webp.size() < 30 || webp.substr(12, 4) != "VP8X" || (static_cast<uint8_t>(webp[20]) & 0x02) == 0) {
    return frame;
  }
  frame.kind = WebpKind::malformed;
  frame.canvas_width = 1 + webp_u24_at(webp, 24);
  frame.canvas_height = 1 + webp_u24_at(webp, 27);
  for (size_t at = 12; at + 8 <= webp.size();) {
    const uint64_t length = webp_u32_at(webp, at + 4);
    const size_t payload = at + 8;
    if (length > webp.size() - payload) return frame;
    if (webp.substr(at, 4) == "ANMF") {
      if (read_animation_frame(webp, payload, length, frame)) frame.kind = WebpKind::animation;
      return frame;
    }
    at = payload + length + (length & 1);
  }
  return frame;
}

// ---- Leptonica pixels to RGB -------------------------------------------------------------------------------

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// The colour of every sample value of a depth up to 8: colormap entries over white (values past the end of the
// colormap are black), or grey levels scaled to 0..255 (1 bpp: 0 is white, 1 is black, as Leptonica has it).
void fill_sample_colours(int depth, PIXCMAP* cmap, Rgb (&table)[256]) {
  const int levels = 1 << depth;
  for (int v = 0; v < levels; ++v) {
    if (cmap != nullptr) {
      l_int32 r = 0, g = 0, b = 0, a = 255;
      if (v < pixcmapGetCount(cmap) && pixcmapGetRGBA(cmap, v, &r, &g, &b, &a) == 0) {
        table[v] = {over_white(r, a), over_white(g, a), over_white(b, a)};
      }
    } else {
      const auto grey = static_cast<uint8_t>(depth == 1 ? (v ? 0 : 255) : v * 255 / (levels - 1));
      table[v] = {grey, grey, grey};
    }
  }
}

// One row of each depth to `width` RGB triples at `dst`.
void indexed_row_to_rgb(const l_uint32* line, int width, int depth, const Rgb (&table)[256], uint8_t* dst) {
  for (int x = 0; x < width; ++x, dst += 3) {
    const uint32_t v = depth == 8   ? GET_DATA_BYTE(line, x)
                       : depth == 4 ? GET_DATA_QBIT(line, x)
                       : depth == 2 ? GET_DATA_DIBIT(line, x)
                                    : GET_DATA_BIT(line, x);
    const Rgb& c = table[v];
    dst[0] = c.r;
    dst[1] = c.g;
    dst[2] = c.b;
  }
}

void grey16_row_to_rgb(const l_uint32* line, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x, dst += 3) {
    dst[0] = dst[1] = dst[2] = static_cast<uint8_t>(GET_DATA_TWO_BYTES(line, x) >> 8);
  }
}

void rgb24_row_to_rgb(const l_uint32* line, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x, dst += 3) {
    dst[0] = static_cast<uint8_t>(GET_DATA_BYTE(line, 3 * x));
    dst[1] = static_cast<uint8_t>(GET_DATA_BYTE(line, 3 * x + 1));
    dst[2] = static_cast<uint8_t>(GET_DATA_BYTE(line, 3 * x + 2));
  }
}

// 32 bits: red, green, blue, alpha from the top byte down; the alpha byte is used only when `has_alpha`.
void rgba32_row_to_rgb(const l_uint32* line, int width, bool has_alpha, uint8_t* dst) {
  for (int x = 0; x < width; ++x, dst += 3) {
    const l_uint32 word = line[x];
    const uint32_t r = (word >> L_RED_SHIFT) & 0xff, g = (word >> L_GREEN_SHIFT) & 0xff;
    const uint32_t b = (word >> L_BLUE_SHIFT) & 0xff;
    if (has_alpha) {
      const uint32_t a = (word >> L_ALPHA_SHIFT) & 0xff;
      dst[0] = over_white(r, a);
      dst[1] = over_white(g, a);
      dst[2] = over_white(b, a);
    } else {
      dst[0] = static_cast<uint8_t>(r);
      dst[1] = static_cast<uint8_t>(g);
      dst[2] = static_cast<uint8_t>(b);
    }
  }
}

// Converts a Leptonica image of any depth (1, 2, 4, 8 with or without colormap; 16 grey; 24 and 32 RGB, 32 with
// alpha when it has four samples) to `out`, in one pass over its rows. False for a depth it does not know.
bool pix_to_rgb(PIX* pix, Image& out) {
  const int width = pixGetWidth(pix);
  const int height = pixGetHeight(pix);
  const int depth = pixGetDepth(pix);
  const int wpl = pixGetWpl(pix);
  const l_uint32* data = pixGetData(pix);
  PIXCMAP* cmap = pixGetColormap(pix);
  const bool indexed = depth == 1 || depth == 2 || depth == 4 || depth == 8;
  if (!within_pixel_cap(width, height) || data == nullptr || (cmap != nullptr && !indexed) ||
      (!indexed && depth != 16 && depth != 24 && depth != 32)) {
    return false;
  }
  Rgb table[256];
  if (indexed) fill_sample_colours(depth, cmap, table);
  const bool has_alpha = depth == 32 && pixGetSpp(pix) == 4;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<ptrdiff_t>(y) * wpl;
    uint8_t* dst = out.rgb.data() + static_cast<size_t>(y) * row_bytes;
    if (indexed) {
      indexed_row_to_rgb(line, width, depth, table, dst);
    } else if (depth == 16) {
      grey16_row_to_rgb(line, width, dst);
    } else if (depth == 24) {
      rgb24_row_to_rgb(line, width, dst);
    } else {
      rgba32_row_to_rgb(line, width, has_alpha, dst);
    }
  }
  return true;
}

// A decoded frame, and for the first frame of an animation the canvas it is drawn on.
struct Canvas {
  int64_t width = 0, height = 0;
  int64_t left = 0, top = 0;  // where the frame's top left corner sits
};
struct Frame {
  PixPtr pix;
  std::optional<Canvas> canvas;
};

// The first frame of a GIF, with the sizes checked first: Leptonica's GIF header reader decodes every frame, so
// the sizes come from our own walk of the blocks.
Frame read_gif(std::string_view bytes) {
  const auto frame = gif_first_frame(bytes);
  if (!frame || !within_pixel_cap(frame->screen_width, frame->screen_height) ||
      !within_pixel_cap(frame->width, frame->height)) {
    return {};
  }
  PixPtr pix(pixReadMemGif(byte_data(frame->bytes), frame->bytes.size()));
  // Leptonica keeps the colour indices and the GIF's colormap but not its transparency: the transparent entry
  // becomes white, which is what compositing it over white gives.
  PIXCMAP* cmap = pix ? pixGetColormap(pix.get()) : nullptr;
  if (cmap != nullptr && frame->transparent_index >= 0 && frame->transparent_index < pixcmapGetCount(cmap)) {
    pixcmapResetColor(cmap, frame->transparent_index, 255, 255, 255);
  }
  return {std::move(pix), Canvas{frame->screen_width, frame->screen_height, frame->left, frame->top}};
}

// A progressive JPEG is decoded scan by scan, and every scan walks all blocks of the frame, even one with no data:
// 500 empty scans over 10000 × 10000 pixels are a 5 KB file that takes seconds. Encoders write a few dozen scans at
// most (libjpeg's progressive script has 10), so a file with more start-of-scan markers is refused. Entropy-coded
// data never holds 0xFF 0xDA (0xFF is stuffed there), so counting the pairs counts the scans the decoder can reach,
// plus those of an embedded thumbnail.
constexpr int kMaxJpegScans = 100;

bool jpeg_scans_within_limit(std::string_view jpeg) {
  using namespace std::string_view_literals;
  int scans = 0;
  for (size_t at = jpeg.find("\xff\xda"sv); at != std::string_view::npos; at = jpeg.find("\xff\xda"sv, at + 2)) {
    if (++scans > kMaxJpegScans) return false;
  }
  return true;
}

// Any other Leptonica format (and a still WebP): the size from its header first, then page 0 of it.
Frame read_still(std::string_view bytes, ImageFormat format) {
  l_int32 header_format = 0, width = 0, height = 0, bits_per_sample = 0, samples_per_pixel = 0, has_cmap = 0;
  if (pixReadHeaderMem(byte_data(bytes), bytes.size(), &header_format, &width, &height, &bits_per_sample,
                       &samples_per_pixel, &has_cmap) != 0 ||
      !within_pixel_cap(width, height) || (format == ImageFormat::jpeg && !jpeg_scans_within_limit(bytes))) {
    return {};
  }
  if (format == ImageFormat::tiff) return {PixPtr(pixReadMemTiff(byte_data(bytes), bytes.size(), 0)), {}};
  return {PixPtr(pixReadMem(byte_data(bytes), bytes.size())), {}};
}

Frame read_webp(std::string_view bytes) {
  const WebpFirstFrame frame = webp_first_frame(bytes);
  if (frame.kind == WebpKind::still) return read_still(bytes, ImageFormat::webp);
  if (frame.kind == WebpKind::malformed || !within_pixel_cap(frame.canvas_width, frame.canvas_height) ||
      !within_pixel_cap(frame.width, frame.height)) {
    return {};
  }
  return {PixPtr(pixReadMemWebP(byte_data(frame.still), frame.still.size())),
          Canvas{frame.canvas_width, frame.canvas_height, frame.left, frame.top}};
}

// Draws `frame` at its place on a white canvas of the canvas's size. A frame that does not lie wholly inside its
// canvas (a malformed file) is kept as it is, as is one that covers the canvas exactly.
void place_on_canvas(Image& frame, const Canvas& canvas) {
  const bool covers =
      canvas.left == 0 && canvas.top == 0 && frame.width == canvas.width && frame.height == canvas.height;
  const bool inside = canvas.left >= 0 && canvas.top >= 0 && canvas.left + frame.width <= canvas.width &&
                      canvas.top + frame.height <= canvas.height;
  if (covers || !inside) return;
  std::vector<uint8_t> rgb(static_cast<size_t>(canvas.width * canvas.height * 3), 255);
  const size_t row_bytes = static_cast<size_t>(frame.width) * 3;
  for (int64_t y = 0; y < frame.height; ++y) {
    std::memcpy(rgb.data() + ((canvas.top + y) * canvas.width + canvas.left) * 3,
                frame.rgb.data() + static_cast<size_t>(y) * row_bytes, row_bytes);
  }
  frame.width = canvas.width;
  frame.height = canvas.height;
  frame.rgb = std::move(rgb);
}

std::unique_ptr<Image> decode_with_leptonica(const ImageSource& source) {
  const std::string_view bytes = source.bytes;
  const Frame frame = source.format == ImageFormat::gif    ? read_gif(bytes)
                      : source.format == ImageFormat::webp ? read_webp(bytes)
                                                           : read_still(bytes, source.format);
  if (!frame.pix) return nullptr;
  auto image = std::make_unique<Image>();
  if (!pix_to_rgb(frame.pix.get(), *image)) return nullptr;
  if (frame.canvas) place_on_canvas(*image, *frame.canvas);
  return image;
}

// ---- libheif -----------------------------------------------------------------------------------------------

// The primary image, or the first top-level one when the file names no primary; null when there is neither.
HeifHandlePtr primary_or_first_image(const HeifLibrary& heif, heif_context* context) {
  heif_image_handle* handle = nullptr;
  if (heif.context_get_primary_image_handle(context, &handle).code == heif_error_Ok) return HeifHandlePtr(handle);
  heif_item_id first = 0;
  if (heif.context_get_list_of_top_level_image_IDs(context, &first, 1) != 1 ||
      heif.context_get_image_handle(context, first, &handle).code != heif_error_Ok) {
    return nullptr;
  }
  return HeifHandlePtr(handle);
}

// Decodes as stored (no rotation or crop), 8 bits a channel, interleaved RGB or RGBA.
HeifImagePtr decode_heif_image(const HeifLibrary& heif, const heif_image_handle* handle, bool has_alpha) {
  HeifDecodingOptionsPtr options(heif.decoding_options_alloc());
  if (!options) return nullptr;
  options->ignore_transformations = 1;
  options->convert_hdr_to_8bit = 1;
  heif_image* raw_image = nullptr;
  const heif_error error =
      heif.decode_image(handle, &raw_image, heif_colorspace_RGB,
                        has_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  HeifImagePtr decoded(raw_image);  // owned whatever the outcome
  if (error.code != heif_error_Ok) return nullptr;
  return decoded;
}

// The decoded interleaved plane as RGB over white; null when it is not the 8-bit plane asked for.
std::unique_ptr<Image> heif_plane_to_rgb(const HeifLibrary& heif, heif_image* decoded, bool has_alpha) {
  const int width = heif.image_get_width(decoded, heif_channel_interleaved);
  const int height = heif.image_get_height(decoded, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif.image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
  const int channels = has_alpha ? 4 : 3;
  if (plane == nullptr || !within_pixel_cap(width, height) ||
      heif.image_get_bits_per_pixel_range(decoded, heif_channel_interleaved) != 8 || stride < width * channels) {
    return nullptr;
  }
  const bool premultiplied = has_alpha && heif.image_is_premultiplied_alpha(decoded) != 0;
  auto image = std::make_unique<Image>();
  image->width = width;
  image->height = height;
  image->rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  uint8_t* dst = image->rgb.data();
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
    if (!has_alpha) {
      std::memcpy(dst, row, static_cast<size_t>(width) * 3);
      dst += static_cast<ptrdiff_t>(width) * 3;
      continue;
    }
    for (int x = 0; x < width; ++x, row += 4, dst += 3) {
      const uint32_t a = row[3];
      for (int c = 0; c < 3; ++c) {
        // Premultiplied: c + 255·(1 − a), clamped, as a colour stored larger than its alpha is malformed.
        dst[c] =
            premultiplied ? static_cast<uint8_t>(std::min<uint32_t>(255, row[c] + (255 - a))) : over_white(row[c], a);
      }
    }
  }
  return image;
}

// Only a source sniffed as HEIF comes here, and sniffing it opened the library.
std::unique_ptr<Image> decode_with_libheif(const ImageSource& source) {
  const HeifLibrary& heif = *heif_library();
  const StderrSilenced silenced;
  HeifContextPtr context(heif.context_alloc());
  if (!context) return nullptr;
  // The bytes outlive the context: both belong to this call, the bytes to the caller's source.
  if (heif.context_read_from_memory_without_copy(context.get(), source.bytes.data(), source.bytes.size(), nullptr)
          .code != heif_error_Ok) {
    return nullptr;
  }
  const HeifHandlePtr handle = primary_or_first_image(heif, context.get());
  // The stored size (before any rotation or crop, which are not applied) and the displayed one, both capped.
  if (!handle ||
      !within_pixel_cap(heif.image_handle_get_ispe_width(handle.get()),
                        heif.image_handle_get_ispe_height(handle.get())) ||
      !within_pixel_cap(heif.image_handle_get_width(handle.get()), heif.image_handle_get_height(handle.get()))) {
    return nullptr;
  }
  const bool has_alpha = heif.image_handle_has_alpha_channel(handle.get()) != 0;
  const HeifImagePtr decoded = decode_heif_image(heif, handle.get(), has_alpha);
  return decoded ? heif_plane_to_rgb(heif, decoded.get(), has_alpha) : nullptr;
}

ImageSourcePtr make_source(std::string bytes) {
  image_silence_decoders();
  const auto format = sniff_format(bytes);
  if (!format) return nullptr;
  return ImageSourcePtr(new ImageSource{std::move(bytes), *format});
}

}  // namespace

const HeifLibrary* heif_library() {
  static const HeifLibrary* const opened = []() -> const HeifLibrary* {
    void* library = ::dlopen(OSTREL_LIBHEIF, RTLD_NOW | RTLD_GLOBAL);  // kept open for the process
    if (library == nullptr) return nullptr;
    static HeifLibrary table;
    bool complete = true;
    const auto find = [&](auto& function, const char* name) {
      void* symbol = ::dlsym(library, name);
      complete = complete && symbol != nullptr;
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    find(table.check_filetype, "heif_check_filetype");
    find(table.context_alloc, "heif_context_alloc");
    find(table.context_free, "heif_context_free");
    find(table.context_read_from_memory_without_copy, "heif_context_read_from_memory_without_copy");
    find(table.context_get_primary_image_handle, "heif_context_get_primary_image_handle");
    find(table.context_get_list_of_top_level_image_IDs, "heif_context_get_list_of_top_level_image_IDs");
    find(table.context_get_image_handle, "heif_context_get_image_handle");
    find(table.image_handle_release, "heif_image_handle_release");
    find(table.image_handle_get_width, "heif_image_handle_get_width");
    find(table.image_handle_get_height, "heif_image_handle_get_height");
    find(table.image_handle_get_ispe_width, "heif_image_handle_get_ispe_width");
    find(table.image_handle_get_ispe_height, "heif_image_handle_get_ispe_height");
    find(table.image_handle_has_alpha_channel, "heif_image_handle_has_alpha_channel");
    find(table.decoding_options_alloc, "heif_decoding_options_alloc");
    find(table.decoding_options_free, "heif_decoding_options_free");
    find(table.decode_image, "heif_decode_image");
    find(table.image_release, "heif_image_release");
    find(table.image_get_width, "heif_image_get_width");
    find(table.image_get_height, "heif_image_get_height");
    find(table.image_get_plane_readonly, "heif_image_get_plane_readonly");
    find(table.image_get_bits_per_pixel_range, "heif_image_get_bits_per_pixel_range");
    find(table.image_is_premultiplied_alpha, "heif_image_is_premultiplied_alpha");
    return complete ? &table : nullptr;
  }();
  return opened;
}

ImageSourcePtr image_source_open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;  // not a path open() would take whole
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxImageFileBytes) {
    return nullptr;
  }
  // Read to the end, whatever the size was at fstat, but never past the cap (a file may grow meanwhile).
  std::string bytes;
  bytes.resize(static_cast<size_t>(status.st_size) + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (static_cast<int64_t>(bytes.size()) > kMaxImageFileBytes) return nullptr;
      bytes.resize(std::min<size_t>(bytes.size() * 2, static_cast<size_t>(kMaxImageFileBytes) + 1));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return nullptr;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return make_source(std::move(bytes));
}

ImageSourcePtr image_source_from_bytes(std::string bytes) { return make_source(std::move(bytes)); }

std::unique_ptr<Image> image_decode_first(const ImageSource& source) {
  image_silence_decoders();
  if (source.format == ImageFormat::heif) return decode_with_libheif(source);
  if (source.format == ImageFormat::bmp) return decode_bmp(source.bytes);
  return decode_with_leptonica(source);
}

}  // namespace ocr::platform

// ---- a dav1d leak under libheif ----------------------------------------------------------------------------

// libheif hands dav1d an empty frame for an AV1 item with no data; dav1d refuses it without taking the data, and
// libheif does not release it either, leaking it on every such file. Refused here, with the data released.
extern "C" int dav1d_send_data(Dav1dContext* context, Dav1dData* in) {
  using SendData = int (*)(Dav1dContext*, Dav1dData*);
  using DataUnref = void (*)(Dav1dData*);
  static const SendData send_data = ocr::platform::next_definition<SendData>("dav1d_send_data");
  static const DataUnref data_unref = ocr::platform::next_definition<DataUnref>("dav1d_data_unref");
  if (in != nullptr && in->data != nullptr && in->sz == 0) {
    data_unref(in);
    return DAV1D_ERR(EINVAL);
  }
  return send_data(context, in);
}
