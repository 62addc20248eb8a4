// Image decoding over the fixtures of tests/fixtures/images/ (made by scripts/make-image-fixtures.sh).
#include "ocr/platform/image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ocr::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = OSTREL_IMAGE_FIXTURES;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens and decodes; null when either step refuses.
std::unique_ptr<Image> decode_path(const std::string& path) {
  ImageSourcePtr source = image_source_open(path);
  return source ? image_decode_first(*source) : nullptr;
}

std::unique_ptr<Image> decode_bytes(std::string bytes) {
  ImageSourcePtr source = image_source_from_bytes(std::move(bytes));
  return source ? image_decode_first(*source) : nullptr;
}

struct Colour {
  int r, g, b;
};

struct Probe {
  int x, y;
  Colour colour;
};

::testing::AssertionResult colour_near(const Image& image, const Probe& probe, int tolerance) {
  const size_t at = (static_cast<size_t>(probe.y) * image.width + probe.x) * 3;
  const int got[3] = {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
  const int want[3] = {probe.colour.r, probe.colour.g, probe.colour.b};
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - want[c]) > tolerance) {
      return ::testing::AssertionFailure()
             << "at (" << probe.x << "," << probe.y << ") got (" << got[0] << "," << got[1] << "," << got[2]
             << "), want (" << want[0] << "," << want[1] << "," << want[2] << ") ±" << tolerance;
    }
  }
  return ::testing::AssertionSuccess();
}

// The centres of the four quadrants of the 32x24 picture most fixtures show.
const std::vector<Probe> kQuadrants = {
    {8, 6, {255, 0, 0}}, {24, 6, {0, 255, 0}}, {8, 18, {0, 0, 255}}, {24, 18, {255, 255, 255}}};
// The same picture in grey (ImageMagick's Rec. 709 luma) and thresholded at half.
const std::vector<Probe> kGreyQuadrants = {
    {8, 6, {54, 54, 54}}, {24, 6, {182, 182, 182}}, {8, 18, {18, 18, 18}}, {24, 18, {255, 255, 255}}};
// At 4 bits a sample the same greys are multiples of 17.
const std::vector<Probe> kGrey4bitQuadrants = {
    {8, 6, {51, 51, 51}}, {24, 6, {170, 170, 170}}, {8, 18, {17, 17, 17}}, {24, 18, {255, 255, 255}}};
// The quadrants at alpha one half over white.
const std::vector<Probe> kHalfTransparentQuadrants = {
    {8, 6, {255, 128, 128}}, {24, 6, {128, 255, 128}}, {8, 18, {128, 128, 255}}, {24, 18, {255, 255, 255}}};
const std::vector<Probe> kBilevelQuadrants = {
    {8, 6, {0, 0, 0}}, {24, 6, {255, 255, 255}}, {8, 18, {0, 0, 0}}, {24, 18, {255, 255, 255}}};
// A black square (x 4..11, y 4..11) on a transparent 40x20 background, and a half-transparent red square
// (x 24..31): over white, (255, 128, 128).
const std::vector<Probe> kDarkMarkOnWhite = {
    {8, 8, {0, 0, 0}}, {1, 1, {255, 255, 255}}, {38, 18, {255, 255, 255}}, {16, 8, {255, 255, 255}}};
const Probe kHalfRed = {28, 8, {255, 128, 128}};

struct DecodeCase {
  const char* file;
  ImageFormat format;
  int64_t width, height;
  std::vector<Probe> probes;
  int tolerance;  // per channel: 0 for lossless files, more for lossy codecs and colour conversions
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.file; }

std::string case_name(const ::testing::TestParamInfo<DecodeCase>& info) {
  std::string name = info.param.file;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class DecodeFixture : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFixture, DecodesSizeAndColours) {
  const DecodeCase& c = GetParam();
  const std::string path = (kFixtures / c.file).string();
  ImageSourcePtr source = image_source_open(path);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(image_source_format(*source), c.format);
  std::unique_ptr<Image> image = image_decode_first(*source);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, c.width);
  EXPECT_EQ(image->height, c.height);
  ASSERT_EQ(image->rgb.size(), static_cast<size_t>(c.width * c.height * 3));
  for (const Probe& probe : c.probes) EXPECT_TRUE(colour_near(*image, probe, c.tolerance));

  // The same bytes from memory decode to the same pixels.
  std::unique_ptr<Image> from_memory = decode_bytes(read_bytes(path));
  ASSERT_NE(from_memory, nullptr);
  EXPECT_EQ(from_memory->rgb, image->rgb);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeFixture,
    ::testing::Values(
        DecodeCase{"quadrants.png", ImageFormat::png, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants.jpg", ImageFormat::jpeg, 32, 24, kQuadrants, 8},
        DecodeCase{"quadrants.tif", ImageFormat::tiff, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants.gif", ImageFormat::gif, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        // BMP as writers store it beyond plain bottom-up rows: RLE8 and RLE4, BITFIELDS at 16 bits (565 and 555,
        // masks in a V5 header or after a 40-byte one) and 32 (ARGB), top-down rows.
        DecodeCase{"quadrants-rle8.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-rle4.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-rgb565.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-rgb555.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-rgb565-info40.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-argb8888.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-top-down.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-rgb565-top-down.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        // Alpha zero everywhere under an alpha mask: the byte is unused, the picture opaque, not blank.
        DecodeCase{"quadrants-argb8888-zero-alpha.bmp", ImageFormat::bmp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants.ppm", ImageFormat::pnm, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-ascii.ppm", ImageFormat::pnm, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-lossless.webp", ImageFormat::webp, 32, 24, kQuadrants, 0},
        DecodeCase{"quadrants-lossy.webp", ImageFormat::webp, 32, 24, kQuadrants, 24},
        DecodeCase{"quadrants.jp2", ImageFormat::jp2, 32, 24, kQuadrants, 2},
        DecodeCase{"quadrants.j2k", ImageFormat::jp2, 32, 24, kQuadrants, 2},
        DecodeCase{"quadrants.heic", ImageFormat::heif, 32, 24, kQuadrants, 24},
        DecodeCase{"quadrants.avif", ImageFormat::heif, 32, 24, kQuadrants, 24},
        DecodeCase{"quadrants-10bit.heic", ImageFormat::heif, 32, 24, kQuadrants, 24},
        // Depths and colour models.
        DecodeCase{"grey.png", ImageFormat::png, 32, 24, kGreyQuadrants, 0},
        DecodeCase{"grey.pgm", ImageFormat::pnm, 32, 24, kGreyQuadrants, 0},
        // 16 bits a sample are cut to their high byte by the decoder, not rounded: ±1.
        DecodeCase{"grey-16bit.png", ImageFormat::png, 32, 24, kGreyQuadrants, 1},
        DecodeCase{"grey-16bit.tif", ImageFormat::tiff, 32, 24, kGreyQuadrants, 1},
        DecodeCase{"grey-4bit.png", ImageFormat::png, 32, 24, kGrey4bitQuadrants, 0},
        DecodeCase{"bilevel.png", ImageFormat::png, 32, 24, kBilevelQuadrants, 0},
        DecodeCase{"bilevel.pbm", ImageFormat::pnm, 32, 24, kBilevelQuadrants, 0},
        DecodeCase{"bilevel-g4.tif", ImageFormat::tiff, 32, 24, kBilevelQuadrants, 0},
        DecodeCase{"palette.png", ImageFormat::png, 32, 24, kQuadrants, 0},
        DecodeCase{"palette-2bit.png", ImageFormat::png, 32, 24, kQuadrants, 0},
        DecodeCase{"palette-4bit.png", ImageFormat::png, 32, 24, kQuadrants, 0},
        DecodeCase{"deep-16bit.png", ImageFormat::png, 32, 24, kQuadrants, 0},
        DecodeCase{"deep-16bit.tif", ImageFormat::tiff, 32, 24, kQuadrants, 0},
        DecodeCase{"cmyk.jpg", ImageFormat::jpeg, 32, 24, kQuadrants, 16},
        // The first page, the first frame, the stored orientation.
        DecodeCase{"two-pages-first-32x24.tif", ImageFormat::tiff, 32, 24, kQuadrants, 0},
        DecodeCase{"two-frames-first-quadrants.gif", ImageFormat::gif, 32, 24, kQuadrants, 0},
        DecodeCase{"two-frames-first-quadrants.webp", ImageFormat::webp, 32, 24, kQuadrants, 0},
        // A first frame smaller than its screen is drawn at its place on white.
        DecodeCase{"offset-frame.gif",
                   ImageFormat::gif,
                   40,
                   20,
                   {{8, 4, {255, 0, 0}},
                    {23, 15, {255, 0, 0}},
                    {7, 4, {255, 255, 255}},
                    {24, 15, {255, 255, 255}},
                    {8, 3, {255, 255, 255}},
                    {8, 16, {255, 255, 255}}},
                   0},
        // Its first frame is only the 28x8 box round the marks, at (4,4) on the 40x20 canvas.
        DecodeCase{"two-frames-first-transparent-dark-mark.webp",
                   ImageFormat::webp,
                   40,
                   20,
                   {kDarkMarkOnWhite[0], kDarkMarkOnWhite[1], kDarkMarkOnWhite[2], kDarkMarkOnWhite[3], kHalfRed},
                   24},
        DecodeCase{"exif-orientation-6.jpg", ImageFormat::jpeg, 32, 24, kQuadrants, 8},
        // Transparency composited over white.
        DecodeCase{"transparent-dark-mark.png",
                   ImageFormat::png,
                   40,
                   20,
                   {kDarkMarkOnWhite[0], kDarkMarkOnWhite[1], kDarkMarkOnWhite[2], kDarkMarkOnWhite[3], kHalfRed},
                   1},
        DecodeCase{"transparent-dark-mark-16bit.png",
                   ImageFormat::png,
                   40,
                   20,
                   {kDarkMarkOnWhite[0], kDarkMarkOnWhite[1], kDarkMarkOnWhite[2], kDarkMarkOnWhite[3], kHalfRed},
                   1},
        DecodeCase{"transparent-dark-mark.webp",
                   ImageFormat::webp,
                   40,
                   20,
                   {kDarkMarkOnWhite[0], kDarkMarkOnWhite[1], kDarkMarkOnWhite[2], kDarkMarkOnWhite[3], kHalfRed},
                   1},
        DecodeCase{"transparent-dark-mark-argb8888.bmp",
                   ImageFormat::bmp,
                   40,
                   20,
                   {kDarkMarkOnWhite[0], kDarkMarkOnWhite[1], kDarkMarkOnWhite[2], kDarkMarkOnWhite[3], kHalfRed},
                   1},
        // Grey 54 at alpha 127 over white: (54·127 + 255·128) / 255 = 155.
        DecodeCase{"transparent-dark-mark-grey.png",
                   ImageFormat::png,
                   40,
                   20,
                   {kDarkMarkOnWhite[0], kDarkMarkOnWhite[1], kDarkMarkOnWhite[2], {28, 8, {155, 155, 155}}},
                   1},
        DecodeCase{"half-transparent-quadrants.pam", ImageFormat::pnm, 32, 24, kHalfTransparentQuadrants, 1},
        DecodeCase{"transparent-dark-mark-palette.png", ImageFormat::png, 40, 20, kDarkMarkOnWhite, 0},
        DecodeCase{"transparent-dark-mark.gif", ImageFormat::gif, 40, 20, kDarkMarkOnWhite, 0},
        DecodeCase{"transparent-dark-mark.heic",
                   ImageFormat::heif,
                   40,
                   20,
                   {kDarkMarkOnWhite[0], kDarkMarkOnWhite[1], kDarkMarkOnWhite[2]},
                   8}),
    case_name);

// The lossless forms of the quadrant picture decode to exactly the pixels of the binary PPM, read here by a parser
// of the test's own: every row in order, no padding, nothing mirrored.
TEST(ImageDecode, LosslessFormatsMatchTheReferencePixels) {
  const std::string ppm = read_bytes(kFixtures / "quadrants.ppm");
  std::istringstream header(ppm);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  header >> magic >> width >> height >> maxval;
  ASSERT_EQ(magic, "P6");
  ASSERT_EQ(maxval, 255);
  const size_t pixels_at = static_cast<size_t>(header.tellg()) + 1;
  const std::vector<uint8_t> reference(ppm.begin() + static_cast<ptrdiff_t>(pixels_at), ppm.end());
  ASSERT_EQ(reference.size(), static_cast<size_t>(width * height * 3));
  for (const char* file : {"quadrants.png",
                           "quadrants.tif",
                           "quadrants.gif",
                           "quadrants.bmp",
                           "quadrants.ppm",
                           "quadrants-ascii.ppm",
                           "quadrants-lossless.webp",
                           "palette.png",
                           "palette-4bit.png",
                           "deep-16bit.png",
                           "two-pages-first-32x24.tif",
                           "two-frames-first-quadrants.gif",
                           "two-frames-first-quadrants.webp",
                           "quadrants-rle8.bmp",
                           "quadrants-rle4.bmp",
                           "quadrants-rgb565.bmp",
                           "quadrants-rgb555.bmp",
                           "quadrants-rgb565-info40.bmp",
                           "quadrants-argb8888.bmp",
                           "quadrants-top-down.bmp",
                           "quadrants-rgb565-top-down.bmp",
                           "quadrants-argb8888-zero-alpha.bmp"}) {
    SCOPED_TRACE(file);
    std::unique_ptr<Image> image = decode_path((kFixtures / file).string());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    EXPECT_EQ(image->rgb, reference);
  }
}

TEST(ImageDecode, FormatComesFromTheContentNotTheName) {
  const fs::path dir = fs::path(::testing::TempDir()) / "image_test_sniff";
  fs::create_directories(dir);
  const fs::path misnamed = dir / "really-a-png.jpg";
  fs::copy_file(kFixtures / "quadrants.png", misnamed, fs::copy_options::overwrite_existing);
  ImageSourcePtr source = image_source_open(misnamed.string());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(image_source_format(*source), ImageFormat::png);
  std::unique_ptr<Image> image = image_decode_first(*source);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(colour_near(*image, kQuadrants[0], 0));
  fs::remove_all(dir);
}

// ---- refusals ----------------------------------------------------------------------------------------------

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("image_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

using ImageOpenRefuses = ScratchDir;

TEST_F(ImageOpenRefuses, WhatIsNotARegularImageFile) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would never return
  const fs::path text = write("notes.png", "just some text, not a picture\n");
  const fs::path empty = write("empty.png", "");
  const std::string with_nul = (kFixtures / "quadrants.png").string() + std::string(1, '\0') + "x";
  for (const std::string& path : {(dir_ / "missing.png").string(), dir_.string(), fifo.string(),
                                  std::string("/dev/zero"), text.string(), empty.string(), std::string(), with_nul}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(image_source_open(path), nullptr);
  }
}

// A file one byte over kMaxImageFileBytes (sparse: it takes no disk space) is refused, though it starts as a PNG.
TEST_F(ImageOpenRefuses, FilesLargerThanTheCap) {
  const fs::path over = write("over-the-cap.png", read_bytes(kFixtures / "quadrants.png"));
  ASSERT_EQ(::truncate(over.c_str(), kMaxImageFileBytes + 1), 0);
  EXPECT_EQ(image_source_open(over.string()), nullptr);
}

TEST_F(ImageOpenRefuses, RandomBytes) {
  std::mt19937 random(20261231);
  std::string bytes(4096, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  EXPECT_EQ(image_source_from_bytes(bytes), nullptr);
  EXPECT_EQ(image_source_open(write("noise.jpg", bytes).string()), nullptr);
  EXPECT_EQ(image_source_from_bytes(std::string()), nullptr);
}

// Files that open as a known format but do not decode: cut short, or with a header that declares more than
// kMaxImagePixels over a few bytes (refused before any pixel memory is asked for; under AddressSanitizer an
// attempt to allocate 30-40 GB would end the test).
TEST(ImageDecodeRefuses, TruncatedAndOversizedFiles) {
  for (const char* file : {"truncated.png",
                           "truncated.jpg",
                           "truncated.gif",
                           "truncated.tif",
                           "truncated.webp",
                           "truncated-animation.webp",
                           "truncated.heic",
                           "huge-header.png",
                           "huge-header.gif",
                           "huge-header.jpg",
                           "huge-header.ppm",
                           "huge-header.bmp",
                           "huge-canvas-animation.webp",
                           "hevc-bad-parameter-set.heic",
                           "av1-unknown-obu.avif",
                           "truncated.bmp",
                           "truncated-rle8.bmp",
                           "huge-header-rle8.bmp",
                           "huge-header-top-down.bmp",
                           "huge-header-os2.bmp"}) {
    SCOPED_TRACE(file);
    const std::string path = (kFixtures / file).string();
    EXPECT_EQ(decode_path(path), nullptr);
    EXPECT_EQ(decode_bytes(read_bytes(path)), nullptr);
  }
}

TEST(ImageDecodeRefuses, RandomBytesAfterEachMagic) {
  std::mt19937 random(7);
  for (const std::string& magic :
       {std::string("\x89PNG\r\n\x1a\n", 8), std::string("\xff\xd8\xff"), std::string("II*\0", 4),
        std::string("MM\0*", 4), std::string("GIF89a"), std::string("RIFF\x10\0\0\0WEBP", 12), std::string("BM"),
        std::string("P6\n"), std::string("\xff\x4f\xff\x51"),
        std::string("\0\0\0\x18"
                    "ftypheic\0\0\0\0mif1heic",
                    24)}) {
    std::string bytes = magic;
    for (int i = 0; i < 2048; ++i) bytes.push_back(static_cast<char>(random()));
    EXPECT_EQ(decode_bytes(bytes), nullptr) << "magic of " << magic.size() << " bytes";
  }
}

// ---- silence -----------------------------------------------------------------------------------------------

// Runs `body` with stdout and stderr sent to files, and returns what was written to them.
template <typename Body>
std::string captured_output(Body body) {
  const fs::path out = fs::path(::testing::TempDir()) / ("image_test_out_" + std::to_string(::getpid()));
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, 1);
  ::dup2(file, 2);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(file);
  std::string written = read_bytes(out);
  fs::remove(out);
  return written;
}

// Every fixture, and damaged copies of each (bytes overwritten near the start, where the headers are, or
// anywhere, and cut short), decode or fail without a byte on stdout or stderr: libpng's and libjpeg's warnings
// and errors included, and the stream errors libde265 and dav1d print (hevc-bad-parameter-set.heic and
// av1-unknown-obu.avif make them print).
TEST(ImageDecoders, PrintNothingOnBrokenInput) {
  image_silence_decoders();
  std::vector<std::string> inputs;
  std::mt19937 random(42);
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    const std::string bytes = read_bytes(entry.path());
    inputs.push_back(bytes);
    if (bytes.size() < 16) continue;
    for (int k = 0; k < 24; ++k) {
      std::string damaged = bytes;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) {
        const size_t span = (random() % 3 != 0) ? std::min<size_t>(damaged.size(), 200) : damaged.size();
        damaged[random() % span] = static_cast<char>(random());
      }
      if (random() % 3 == 0) damaged.resize(8 + random() % (damaged.size() - 8));
      inputs.push_back(std::move(damaged));
    }
  }
  int decoded = 0;
  const std::string written = captured_output([&] {
    for (const std::string& bytes : inputs) decoded += decode_bytes(bytes) != nullptr;
  });
  EXPECT_EQ(written, "");
  EXPECT_GT(decoded, 0);  // the undamaged fixtures among them
}

// GLib prints gdk-pixbuf's failed checks and warnings, and g_printerr, unless told otherwise; no BMP is known to
// make the loader speak, so the library is made to speak here through each of those routes.
TEST(ImageDecoders, GlibUnderTheBmpLoaderPrintsNothing) {
  image_silence_decoders();
  int width = 0;
  const std::string written = captured_output([&] {
    width = gdk_pixbuf_get_width(nullptr);  // a failed g_return_val_if_fail: a critical of domain GdkPixbuf
    g_log("GdkPixbuf", G_LOG_LEVEL_WARNING, "a warning through the older handlers");
    g_log_structured("GdkPixbuf", G_LOG_LEVEL_WARNING, "MESSAGE", "a warning through the structured writer");
    g_printerr("a line through g_printerr\n");
  });
  EXPECT_EQ(width, -1);  // the check did fail, so it had something to print
  EXPECT_EQ(written, "");
}

// Whether libheif is in the process, without opening it.
bool libheif_loaded() {
  void* library = dlopen(OSTREL_LIBHEIF, RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}

// libheif is opened by the first file that may be HEIF (an ISO media file, "ftyp" at offset 4), not at start-up
// nor by any other format; once open it decodes as before.
TEST(HeifLibrary, IsOpenedByTheFirstFileThatMayBeHeif) {
  if (libheif_loaded()) {
    // Run alone (as ctest runs each test), nothing but the program itself can have opened it.
    ASSERT_NE(GTEST_FLAG_GET(filter), "HeifLibrary.IsOpenedByTheFirstFileThatMayBeHeif")
        << "libheif is in the process before any file was read";
    GTEST_SKIP() << "an earlier test of this process opened libheif";
  }
  for (const char* name : {"quadrants.png", "quadrants.jpg", "quadrants.gif", "quadrants.tif", "quadrants.jp2",
                           "quadrants-lossy.webp", "quadrants-rgb565.bmp", "grey.pgm"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(decode_path((kFixtures / name).string()), nullptr);
    EXPECT_FALSE(libheif_loaded());
  }
  EXPECT_EQ(decode_bytes("not an image at all"), nullptr);
  EXPECT_FALSE(libheif_loaded());
  // An ISO media file of a brand libheif does not read: sniffing it opens the library, and it is no image.
  EXPECT_EQ(decode_bytes(std::string("\0\0\0\x14"
                                     "ftypisom\0\0\0\0isom",
                                     20)),
            nullptr);
  EXPECT_TRUE(libheif_loaded());
  for (const char* name : {"quadrants.heic", "quadrants.avif"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Image> image = decode_path((kFixtures / name).string());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->height, 24);
  }
}

}  // namespace
}  // namespace ocr::platform
