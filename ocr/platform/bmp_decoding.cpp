// BMP decoding through gdk-pixbuf's BMP loader.
//
// The loader is opened from the path the library's build gave it (OSTREL_GDK_PIXBUF_BMP_LOADER, fixed at
// configure time) and driven through its module interface, rather than found through gdk-pixbuf's loaders.cache:
// that file is named by an environment variable (GDK_PIXBUF_MODULE_FILE) and may be missing or stale in a minimal
// system, and neither may change what the tool reads. The loader module ships in the same Debian package as the
// library (libgdk-pixbuf-2.0-0), which the package of this program depends on.
#include "ocr/platform/bmp_decoding.h"

#include <dlfcn.h>

#include <type_traits>

#include "ocr/platform/decoded_pixels.h"
#include "ocr/platform/quiet_libraries.h"

#define GDK_PIXBUF_ENABLE_BACKEND  // the module interface (GdkPixbufModule) of gdk-pixbuf-io.h
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace ocr::platform {

namespace {

uint32_t u16_at(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

uint32_t u32_at(std::string_view bytes, size_t at) { return u16_at(bytes, at) | (u16_at(bytes, at + 2) << 16); }

// The loader's entry points and the few gdk-pixbuf and GObject functions read here, or null when the module cannot
// be opened (a broken installation). The library and GLib are not linked: they come into the process with the
// module, at the first BMP file (a process that reads none loads neither, 1.5 ms of every start), and their
// functions are found through the module. It stays loaded for the life of the process, as gdk-pixbuf keeps its own.
struct PixbufLibrary {
  GdkPixbufModule module{};
  decltype(&g_object_ref) object_ref = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_clear_error) clear_error = nullptr;
  decltype(&gdk_pixbuf_get_width) width = nullptr;
  decltype(&gdk_pixbuf_get_height) height = nullptr;
  decltype(&gdk_pixbuf_get_n_channels) n_channels = nullptr;
  decltype(&gdk_pixbuf_get_rowstride) rowstride = nullptr;
  decltype(&gdk_pixbuf_get_bits_per_sample) bits_per_sample = nullptr;
  decltype(&gdk_pixbuf_read_pixels) read_pixels = nullptr;
};

const PixbufLibrary* pixbuf_library() {
  static const PixbufLibrary* const loaded = []() -> const PixbufLibrary* {
    void* library = ::dlopen(OSTREL_GDK_PIXBUF_BMP_LOADER, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    image_silence_glib();  // GLib is in the process now
    static PixbufLibrary table;
    bool found = true;
    const auto find = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      found = found && function != nullptr;
    };
    GdkPixbufModuleFillVtableFunc fill_vtable = nullptr;
    find(fill_vtable, "fill_vtable");
    find(table.object_ref, "g_object_ref");
    find(table.object_unref, "g_object_unref");
    find(table.clear_error, "g_clear_error");
    find(table.width, "gdk_pixbuf_get_width");
    find(table.height, "gdk_pixbuf_get_height");
    find(table.n_channels, "gdk_pixbuf_get_n_channels");
    find(table.rowstride, "gdk_pixbuf_get_rowstride");
    find(table.bits_per_sample, "gdk_pixbuf_get_bits_per_sample");
    find(table.read_pixels, "gdk_pixbuf_read_pixels");
    if (!found) return nullptr;
    static char name[] = "bmp";
    table.module.module_name = name;
    fill_vtable(&table.module);
    if (table.module.begin_load == nullptr || table.module.load_increment == nullptr ||
        table.module.stop_load == nullptr) {
      return nullptr;
    }
    return &table;
  }();
  return loaded;
}

struct PixbufDeleter {
  void operator()(GdkPixbuf* pixbuf) const { pixbuf_library()->object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// A GError out-parameter, freed with the slot. The errors say why a file is refused, which the tool does not report.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) pixbuf_library()->clear_error(&error_);
  }
  GError** out() { return &error_; }

 private:
  GError* error_ = nullptr;
};

// What the loader's callbacks report while it reads.
struct LoadProgress {
  PixbufPtr pixbuf;       // the image being filled, once the loader has made it
  int64_t rows_done = 0;  // rows the loader has written (or skipped by an RLE delta, leaving them transparent)
};

// The loader's size callback comes before it allocates: the cap once more, over the size as the loader read it.
void refuse_over_cap(gint* width, gint* height, gpointer) {
  if (!within_pixel_cap(*width, *height)) *width = *height = 0;  // zero: the loader stops without an image
}

void keep_pixbuf(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer progress) {
  static_cast<LoadProgress*>(progress)->pixbuf.reset(static_cast<GdkPixbuf*>(pixbuf_library()->object_ref(pixbuf)));
}

void count_rows(GdkPixbuf*, int, int, int, int height, gpointer progress) {
  static_cast<LoadProgress*>(progress)->rows_done += height;
}

// Runs the loader over the whole file; the image once every row has been read, else null.
PixbufPtr load_with_gdk_pixbuf(std::string_view bmp, const BmpHeader& header) {
  const PixbufLibrary* library = pixbuf_library();
  if (library == nullptr || bmp.size() > G_MAXUINT) return nullptr;
  const GdkPixbufModule* loader = &library->module;
  LoadProgress progress;
  ErrorSlot begin_error, read_error, stop_error;  // one each: GLib objects to an error set over another
  void* context = loader->begin_load(refuse_over_cap, keep_pixbuf, count_rows, &progress, begin_error.out());
  if (context == nullptr) return nullptr;
  const bool read = loader->load_increment(context, reinterpret_cast<const guchar*>(bmp.data()),
                                           static_cast<guint>(bmp.size()), read_error.out()) != FALSE;
  const bool stopped = loader->stop_load(context, stop_error.out()) != FALSE;  // frees the context in any case
  // A file that ends before its last row is refused, not shown with the missing rows blank.
  if (!read || !stopped || progress.rows_done < header.height) return nullptr;
  return std::move(progress.pixbuf);
}

// True when a 32-bit image's alpha is zero everywhere: programs that store XRGB with an alpha mask leave the byte
// at zero, and such a file is meant opaque (as browsers show it), not as a blank page.
bool alpha_unused(const guchar* pixels, int width, int height, int rowstride) {
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<ptrdiff_t>(y) * rowstride;
    for (int x = 0; x < width; ++x) {
      if (row[4 * x + 3] != 0) return false;
    }
  }
  return true;
}

std::unique_ptr<Image> pixbuf_to_rgb(const GdkPixbuf* pixbuf, const BmpHeader& header) {
  const PixbufLibrary& library = *pixbuf_library();  // loaded: the pixbuf comes from it
  const int width = library.width(pixbuf);
  const int height = library.height(pixbuf);
  const int channels = library.n_channels(pixbuf);
  const int rowstride = library.rowstride(pixbuf);
  const guchar* pixels = library.read_pixels(pixbuf);
  if (width != header.width || height != header.height || library.bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4) || rowstride < width * channels || pixels == nullptr) {
    return nullptr;
  }
  const bool blend = channels == 4 && !(header.bits_per_pixel == 32 && alpha_unused(pixels, width, height, rowstride));
  auto image = std::make_unique<Image>();
  image->width = width;
  image->height = height;
  image->rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  uint8_t* dst = image->rgb.data();
  for (int y = 0; y < height; ++y) {
    const guchar* src = pixels + static_cast<ptrdiff_t>(y) * rowstride;
    for (int x = 0; x < width; ++x, src += channels, dst += 3) {
      for (int c = 0; c < 3; ++c) dst[c] = blend ? over_white(src[c], src[3]) : src[c];
    }
  }
  return image;
}

}  // namespace

std::optional<BmpHeader> bmp_header(std::string_view bmp) {
  constexpr size_t kFileHeader = 14;
  if (bmp.size() < kFileHeader + 12 || bmp.substr(0, 2) != "BM") return std::nullopt;
  BmpHeader header;
  const uint32_t info_size = u32_at(bmp, kFileHeader);
  if (info_size == 12) {  // OS/2 1.x: 16-bit sizes, never compressed, always bottom-up
    header.width = u16_at(bmp, 18);
    header.height = u16_at(bmp, 20);
    header.bits_per_pixel = static_cast<int>(u16_at(bmp, 24));
    return header;
  }
  // Windows 3.x (40), with RGB or RGBA masks (52, 56), OS/2 2.x (64), V4 (108), V5 (124): the sizes the loader
  // reads. Any other would have it read a header of that length, up to 4 GiB.
  if (info_size != 40 && info_size != 52 && info_size != 56 && info_size != 64 && info_size != 108 &&
      info_size != 124) {
    return std::nullopt;
  }
  if (bmp.size() < kFileHeader + 16) return std::nullopt;
  header.width = static_cast<int32_t>(u32_at(bmp, 18));
  const auto height = static_cast<int32_t>(u32_at(bmp, 22));
  header.height = height < 0 ? -static_cast<int64_t>(height) : height;
  header.bits_per_pixel = static_cast<int>(u16_at(bmp, 28));
  return header;
}

std::unique_ptr<Image> decode_bmp(std::string_view bmp) {
  const std::optional<BmpHeader> header = bmp_header(bmp);
  if (!header || !within_pixel_cap(header->width, header->height)) return nullptr;
  const PixbufPtr pixbuf = load_with_gdk_pixbuf(bmp, *header);
  return pixbuf ? pixbuf_to_rgb(pixbuf.get(), *header) : nullptr;
}

}  // namespace ocr::platform
