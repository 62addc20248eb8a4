// The program over the broken-file corpus (tests/fixtures/broken/, made by scripts/make-broken-corpus.sh):
// whatever a file holds, it gets exactly one line with its path, either the image failure or a well-formed
// success, nothing is written on stderr, the exit status is 0, and the lines of good images around it are the
// bytes they are in a run over the good images alone. Pathological files also run alone, under /usr/bin/time,
// with bounds on the peak resident memory and, for those that must be refused, on the CPU time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_process;
using test_support::split_lines;

const std::string kProgram = OSTREL_PROGRAM;
const fs::path kCorpus = OSTREL_FIXTURES "/broken";
const fs::path kCliFixtures = OSTREL_FIXTURES "/cli";
constexpr bool kSanitized = OSTREL_SANITIZED;

constexpr int64_t kMiB = 1024 * 1024;

// The path as the JSON line spells it: the corpus paths hold no character but '/' that needs escaping.
std::string json_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string image_failed_line(const std::string& path) {
  return "{\"path\":\"" + json_path(path) +
         "\",\"width\":0,\"height\":0,\"lines\":[],\"error\":\"打不开这张图片\",\"errorCode\":\"OCR_IMAGE_FAILED\"}";
}

// A success line: the path, a positive width and height, a list of lines and no error.
bool is_success_line(const std::string& line, const std::string& path) {
  const std::string head = "{\"path\":\"" + json_path(path) + "\",\"width\":";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + 2 || line.back() != '}') return false;
  if (line[head.size()] < '1' || line[head.size()] > '9') return false;
  const size_t height = line.find(",\"height\":", head.size());
  if (height == std::string::npos || line[height + 10] < '1' || line[height + 10] > '9') return false;
  return line.find(",\"lines\":[", height) != std::string::npos && line.find("\"errorCode\"") == std::string::npos &&
         line.compare(line.size() - 2, 2, "]}") == 0;
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(kCorpus)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The valid file of the same format as `name`, placed after it in the one-process run: a decoder that keeps state
// from a broken file shows it on the next file it reads.
std::string good_neighbour(const std::string& name) {
  const std::string ext = fs::path(name).extension().string();
  for (const char* candidate : {"ok.png", "ok.jpg", "ok.tif", "ok.gif", "ok-lossy.webp", "ok.bmp", "ok.ppm", "ok.pgm",
                                "ok.pam", "ok.jp2", "ok.j2k", "ok.heic", "ok.avif"}) {
    if (fs::path(candidate).extension().string() == ext) return (kCorpus / candidate).string();
  }
  return (kCorpus / "ok.png").string();
}

struct ProgramRun {
  std::vector<std::string> lines;
  std::string err;
  int exit_status = -1;
};

ProgramRun run(const std::vector<std::string>& arguments) {
  const test_support::ProcessResult result = run_process(kProgram, arguments);
  return {split_lines(result.out), result.err, result.exit_status};
}

TEST(BrokenCorpus, IsThere) {
  const std::vector<std::string> names = corpus_files();
  EXPECT_GE(names.size(), 200u) << "regenerate it with scripts/make-broken-corpus.sh";
  for (const char* prefix : {"ok", "truncated-", "flip-header-", "flip-data-", "huge-", "bomb-", "many-", "empty",
                             "random", "magic-", "text", "crc-ok-"}) {
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return starts_with(n, prefix); }))
        << prefix;
  }
}

// The whole corpus in one process, each file followed by a valid file of its format and, every so often, by a
// picture with text: one line per path, in order, each good image's line byte-identical to a run over the good
// images alone.
TEST(BrokenCorpus, OneProcessOverEveryFileKeepsEveryGoodLine) {
  const std::string text_image = (kCliFixtures / "english_small.png").string();
  std::vector<std::string> arguments;
  std::vector<bool> is_good;
  const std::vector<std::string> names = corpus_files();
  for (size_t i = 0; i < names.size(); ++i) {
    arguments.push_back((kCorpus / names[i]).string());
    is_good.push_back(false);
    arguments.push_back(good_neighbour(names[i]));
    is_good.push_back(true);
    if (i % 32 == 0) {
      arguments.push_back(text_image);
      is_good.push_back(true);
    }
  }

  std::vector<std::string> good_images;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (is_good[i] && std::find(good_images.begin(), good_images.end(), arguments[i]) == good_images.end()) {
      good_images.push_back(arguments[i]);
    }
  }
  const ProgramRun alone = run(good_images);
  ASSERT_EQ(alone.exit_status, 0);
  ASSERT_EQ(alone.err, "");
  ASSERT_EQ(alone.lines.size(), good_images.size());
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < good_images.size(); ++i) {
    ASSERT_TRUE(is_success_line(alone.lines[i], good_images[i])) << alone.lines[i];
    expected[good_images[i]] = alone.lines[i];
  }
  ASSERT_NE(expected[text_image].find("\"text\":"), std::string::npos) << "the text image has lines to compare";

  const ProgramRun mixed = run(arguments);
  EXPECT_EQ(mixed.exit_status, 0);
  EXPECT_EQ(mixed.err, "");
  ASSERT_EQ(mixed.lines.size(), arguments.size()) << "one line per path";
  size_t failures = 0;
  size_t successes = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& line = mixed.lines[i];
    if (is_good[i]) {
      EXPECT_EQ(line, expected[arguments[i]]) << "after " << arguments[i - 1];
      continue;
    }
    const std::string name = fs::path(arguments[i]).filename().string();
    if (starts_with(name, "ok")) {
      EXPECT_TRUE(is_success_line(line, arguments[i])) << line;
    } else {
      EXPECT_TRUE(line == image_failed_line(arguments[i]) || is_success_line(line, arguments[i])) << line;
    }
    (line == image_failed_line(arguments[i]) ? failures : successes) += 1;
  }
  // Most of the corpus cannot be decoded; a decoder that accepted everything would be wrong too.
  EXPECT_GT(failures, names.size() / 2);
  std::cout << "corpus: " << names.size() << " files, " << failures << " image failures, " << successes
            << " successes\n";
}

using test_support::TempDir;

struct Measured {
  ProgramRun run;
  int64_t peak_rss_bytes = -1;
  double cpu_seconds = -1;  // user + system
};

// Runs the program over one path under Debian's /usr/bin/time, which writes the peak resident set (KiB) and the
// user and system CPU seconds to a file.
Measured run_measured(const std::string& path, const fs::path& scratch) {
  const fs::path report = scratch / "time.txt";
  const test_support::ProcessResult result =
      run_process("/usr/bin/time", {"-f", "%M %U %S", "-o", report.string(), kProgram, path});
  Measured measured{{split_lines(result.out), result.err, result.exit_status}};
  std::ifstream in(report);
  int64_t kib = -1;
  double user = -1, system = -1;
  if (in >> kib >> user >> system) {
    measured.peak_rss_bytes = kib * 1024;
    measured.cpu_seconds = user + system;
  }
  return measured;
}

enum class Expect { image_failure, either };

struct PathologicalCase {
  const char* name;
  Expect expect;
  int64_t max_rss_mib;
  double max_cpu_seconds;  // 0: not bounded (the file is decoded and recognised)
};

void PrintTo(const PathologicalCase& c, std::ostream* out) { *out << c.name; }

class Pathological : public ::testing::TestWithParam<PathologicalCase> {};

// One file alone: its line, an empty stderr, exit 0, and the peak memory within bound. The refused headers must
// be refused before any pixel memory is spent; the bombs that fit the pixel limit may decode, in bounded memory.
TEST_P(Pathological, AloneInBoundedMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "needs Debian's time package (scripts/install-deps.sh)";
  const PathologicalCase& c = GetParam();
  const std::string path = (kCorpus / c.name).string();
  ASSERT_TRUE(fs::exists(path));
  TempDir scratch;
  const Measured measured = run_measured(path, scratch.path());
  EXPECT_EQ(measured.run.exit_status, 0);
  EXPECT_EQ(measured.run.err, "");
  ASSERT_EQ(measured.run.lines.size(), 1u);
  const std::string& line = measured.run.lines[0];
  if (c.expect == Expect::image_failure) {
    EXPECT_EQ(line, image_failed_line(path));
  } else {
    EXPECT_TRUE(line == image_failed_line(path) || is_success_line(line, path)) << line;
  }
  ASSERT_GT(measured.peak_rss_bytes, 0);
  std::cout << c.name << ": peak RSS " << measured.peak_rss_bytes / kMiB << " MiB, CPU " << measured.cpu_seconds
            << " s\n";
  EXPECT_LT(measured.peak_rss_bytes, c.max_rss_mib * kMiB);
  if (c.max_cpu_seconds > 0) {
    EXPECT_LT(measured.cpu_seconds, c.max_cpu_seconds);
  }
}

// Refusals run no model, so their memory bound is small (the sanitizers' shadow memory and quarantine add to every
// run), and they must come at once: a refusal takes some 20 ms of CPU, 50 ms under the sanitizers, and the bound
// leaves room for a slow machine while still catching a decoder that works through the declared pixels.
constexpr int64_t kRefusalMiB = kSanitized ? 512 : 160;
constexpr double kRefusalCpuSeconds = 2.0;
constexpr int64_t kDecodedMiB = 2048;

// A file whose header must be refused before any pixel memory is spent, and one that may be decoded.
PathologicalCase refused(const char* name) { return {name, Expect::image_failure, kRefusalMiB, kRefusalCpuSeconds}; }
PathologicalCase decoded(const char* name) { return {name, Expect::either, kDecodedMiB, 0}; }

INSTANTIATE_TEST_SUITE_P(
    BrokenCorpus, Pathological,
    ::testing::Values(
        refused("bomb-60000x60000.png"), decoded("bomb-10000x10000.png"), decoded("bomb-10000x10000.webp"),
        decoded("bomb-gif-screen-10000x10000-frame-1x1.gif"), decoded("mismatch-ihdr-64x48-siz-20000x20000.jp2"),
        refused("slow-jpeg-progressive-500-empty-scans-10000x10000.jpg"), refused("huge-100000x100000.png"),
        refused("huge-100000x100000-rgba16.png"), refused("huge-10001x10000.png"), refused("huge-65535x65535.jpg"),
        refused("huge-65535x65535-progressive.jpg"), refused("huge-100000x100000.tif"),
        refused("huge-100000x100000-rows-per-strip.tif"), refused("huge-65535x65535.gif"),
        refused("huge-100000x100000.bmp"), refused("huge-100000x100000.ppm"), refused("huge-100000x100000.pam"),
        refused("huge-16384x16384.webp"), refused("huge-100000x100000.jp2"), refused("huge-100000x100000.j2k"),
        refused("huge-100000x100000.heic"), refused("huge-100000x100000.avif"), decoded("many-2000-pages.tif"),
        decoded("many-5000-frames.gif"), decoded("many-ifd-loop.tif"), decoded("bomb-ztxt-20mb.png"),
        decoded("bomb-iccp-20mb.png")),
    [](const ::testing::TestParamInfo<PathologicalCase>& info) {
      std::string name = info.param.name;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

// Sparse files made here, which take no disk space: one past the file-size limit is refused without being read;
// one just under it, a PNG signature and header before 511 MiB of zeros, is read whole and refused by the
// decoder, its peak memory about the file's size.
TEST(BrokenCorpus, SparseFilesInBoundedMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "needs Debian's time package (scripts/install-deps.sh)";
  TempDir scratch;
  struct Sparse {
    const char* name;
    int64_t size_mib;
    int64_t max_rss_mib;
  };
  const std::string png_head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x27\x10\0\0\x27\x10\x08\x02\0\0\0", 29);
  for (const Sparse sparse : {Sparse{"over-the-file-limit.png", 600, kRefusalMiB},
                              Sparse{"under-the-file-limit.png", 511, 511 + kRefusalMiB}}) {
    const std::string path = (scratch.path() / sparse.name).string();
    {
      std::ofstream out(path, std::ios::binary);
      out << png_head;
    }
    fs::resize_file(path, static_cast<uintmax_t>(sparse.size_mib * kMiB));
    const Measured measured = run_measured(path, scratch.path());
    EXPECT_EQ(measured.run.exit_status, 0);
    EXPECT_EQ(measured.run.err, "");
    ASSERT_EQ(measured.run.lines.size(), 1u);
    EXPECT_EQ(measured.run.lines[0], image_failed_line(path));
    std::cout << sparse.name << ": peak RSS " << measured.peak_rss_bytes / kMiB << " MiB\n";
    ASSERT_GT(measured.peak_rss_bytes, 0);
    EXPECT_LT(measured.peak_rss_bytes, sparse.max_rss_mib * kMiB);
  }
}

// A photo-sized image made here (never committed): 12000 × 9000 declares more than the 100-million-pixel limit
// and is refused; 11000 × 9000 fits it and is decoded and recognised. Both stay under 2 GiB of peak memory.
TEST(BrokenCorpus, PhotoSizedImagesInBoundedMemory) {
  if (!fs::exists("/usr/bin/time") || !fs::exists("/usr/bin/convert")) {
    GTEST_SKIP() << "needs Debian's time and imagemagick packages (scripts/install-deps.sh)";
  }
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory and quarantine make the peak RSS meaningless here";
  TempDir scratch;
  struct Size {
    int width;
    int height;
    bool fits;
  };
  // A smooth random plasma with noise on top, as detailed as a photograph, tiled up to each size (ImageMagick makes
  // a 108-megapixel plasma only slowly, and a tiling in about a second).
  const std::string tile = (scratch.path() / "tile.ppm").string();
  const test_support::ProcessResult made_tile =
      run_process("/usr/bin/convert", {"-seed", "11", "-size", "300x225", "plasma:fractal", "-resize", "1200x900!",
                                       "-attenuate", "0.3", "+noise", "Gaussian", tile});
  ASSERT_EQ(made_tile.exit_status, 0) << made_tile.err;
  for (const Size size : {Size{12000, 9000, false}, Size{11000, 9000, true}}) {
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    const std::string path = (scratch.path() / ("photo-" + dims + ".jpg")).string();
    const test_support::ProcessResult made =
        run_process("/usr/bin/convert", {"-size", dims, "tile:" + tile, "-quality", "85", path});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const Measured measured = run_measured(path, scratch.path());
    EXPECT_EQ(measured.run.exit_status, 0);
    EXPECT_EQ(measured.run.err, "");
    ASSERT_EQ(measured.run.lines.size(), 1u);
    if (size.fits) {
      EXPECT_TRUE(starts_with(measured.run.lines[0], "{\"path\":\"" + json_path(path) +
                                                         "\",\"width\":" + std::to_string(size.width) +
                                                         ",\"height\":" + std::to_string(size.height) + ",") &&
                  is_success_line(measured.run.lines[0], path))
          << measured.run.lines[0];
    } else {
      EXPECT_EQ(measured.run.lines[0], image_failed_line(path));
    }
    std::cout << dims << " photo: peak RSS " << measured.peak_rss_bytes / kMiB << " MiB\n";
    ASSERT_GT(measured.peak_rss_bytes, 0);
    EXPECT_LT(measured.peak_rss_bytes, 2048 * kMiB);
  }
}

}  // namespace
