// The program run end to end: arguments in, JSON lines out, nothing on stderr, exit status 0.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_process;
using test_support::split_lines;

const std::string kProgram = OSTREL_PROGRAM;
const std::string kProgramWithoutModels = OSTREL_PROGRAM_WITHOUT_MODELS;
const std::string kFixtures = OSTREL_FIXTURES "/cli";

std::string image_failed_line(const std::string& json_path) {
  return "{\"path\":\"" + json_path +
         "\",\"width\":0,\"height\":0,\"lines\":[],\"error\":\"打不开这张图片\",\"errorCode\":\"OCR_IMAGE_FAILED\"}";
}

using test_support::TempDir;

// Runs the program and checks the promises that hold for every run.
std::vector<std::string> run_lines(const std::vector<std::string>& arguments, const std::string& cwd = "",
                                   const std::string& program = kProgram) {
  const test_support::ProcessResult result = run_process(program, arguments, cwd);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  if (!result.out.empty()) {
    EXPECT_EQ(result.out.back(), '\n') << "every line ends with a line feed";
  }
  return split_lines(result.out);
}

struct SilentCase {
  const char* name;
  std::vector<std::string> arguments;
};

class SilentRun : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentRun, WritesNothing) { EXPECT_TRUE(run_lines(GetParam().arguments).empty()); }

INSTANTIATE_TEST_SUITE_P(Cases, SilentRun,
                         ::testing::Values(SilentCase{"no_arguments", {}}, SilentCase{"fast_alone", {"--fast"}}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  std::string argument;   // as passed
  std::string json_path;  // as it must appear in the line
};

class UnreadablePath : public ::testing::TestWithParam<PathCase> {};

// Run inside an empty directory so that no name accidentally resolves to an image.
TEST_P(UnreadablePath, GivesTheImageFailureLine) {
  TempDir dir;
  const PathCase& c = GetParam();
  EXPECT_EQ(run_lines({c.argument}, dir.path().string()), std::vector<std::string>{image_failed_line(c.json_path)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadablePath,
    ::testing::Values(PathCase{"missing", "missing.png", "missing.png"}, PathCase{"empty_argument", "", ""},
                      PathCase{"upper_case_switch_is_a_path", "--FAST", "--FAST"},
                      PathCase{"single_dash_switch_is_a_path", "-fast", "-fast"},
                      PathCase{"solidus_escaped", "scans/page 1.png", "scans\\/page 1.png"},
                      PathCase{"quote_and_backslash", "a\"b\\c.png", "a\\\"b\\\\c.png"},
                      PathCase{"invalid_utf8_replaced", "bad\xff.png", "bad\xEF\xBF\xBD.png"},
                      PathCase{"url_is_not_parsed", "file:///etc/hostname", "file:\\/\\/\\/etc\\/hostname"},
                      PathCase{"directory", "/", "\\/"}, PathCase{"device", "/dev/zero", "\\/dev\\/zero"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(Cli, SecondFastIsAPath) {
  TempDir dir;
  const std::vector<std::string> lines = run_lines({"--fast", "--fast"}, dir.path().string());
  EXPECT_EQ(lines, std::vector<std::string>{image_failed_line("--fast")});
}

TEST(Cli, FifoTextFileAndEmptyFileFailAtOnce) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  std::ofstream(dir.path() / "notes.png") << "just some text, not an image\n";
  std::ofstream(dir.path() / "empty.jpg");
  EXPECT_EQ(run_lines({"pipe.png", "notes.png", "empty.jpg"}, dir.path().string()),
            (std::vector<std::string>{image_failed_line("pipe.png"), image_failed_line("notes.png"),
                                      image_failed_line("empty.jpg")}));
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(Cli, GoodMissingGood) {
  const std::string chinese = kFixtures + "/chinese_small.png";
  const std::string english = kFixtures + "/english_small.png";
  const std::vector<std::string> lines =
      run_lines({"chinese_small.png", "missing.png", "english_small.png"}, kFixtures);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(starts_with(lines[0], R"({"path":"chinese_small.png","width":248,"height":148,"lines":[{"text":")"))
      << lines[0];
  EXPECT_NE(lines[0].find("如贼"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], image_failed_line("missing.png"));
  EXPECT_TRUE(starts_with(lines[2], R"({"path":"english_small.png","width":296,"height":116,"lines":[{"text":")"))
      << lines[2];
  EXPECT_NE(lines[2].find("If the"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[0].find("\"error"), std::string::npos);
}

// An RLE8 BMP made from the English sample (the same pixels) reads as the PNG does, whatever loader cache of
// gdk-pixbuf the environment names: the BMP loader is not looked up through it.
TEST(Cli, ReadsAnRle8BmpAsThePngItWasMadeFrom) {
  const std::vector<std::string> png = run_lines({"english_small.png"}, kFixtures);
  const std::vector<std::string> bmp = run_lines({"english_small-rle8.bmp"}, kFixtures);
  ASSERT_EQ(png.size(), 1u);
  ASSERT_EQ(bmp.size(), 1u);
  const std::string png_path = R"("path":"english_small.png")";
  std::string expected = png[0];
  expected.replace(expected.find(png_path), png_path.size(), R"("path":"english_small-rle8.bmp")");
  EXPECT_EQ(bmp[0], expected);
  EXPECT_NE(bmp[0].find("If the"), std::string::npos) << bmp[0];
  ASSERT_EQ(::setenv("GDK_PIXBUF_MODULE_FILE", "/nonexistent/loaders.cache", 1), 0);
  const std::vector<std::string> without_cache = run_lines({"english_small-rle8.bmp"}, kFixtures);
  ::unsetenv("GDK_PIXBUF_MODULE_FILE");
  EXPECT_EQ(without_cache, bmp);
}

// gdk-pixbuf and GLib are not linked: they come into the process with the BMP loader, at the first BMP, so that a
// process reading none starts without them (1.5 ms of every start). The dynamic loader names each library it maps
// (LD_DEBUG=files, on stderr, "generating link map"); the lines of each run are the same as without it.
TEST(Cli, GdkPixbufAndGlibAreLoadedAtTheFirstBmp) {
  const auto loaded = [&](const std::string& image) {
    const test_support::ProcessResult result = run_process(kProgram, {image}, kFixtures, {"LD_DEBUG=files"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(split_lines(result.out), run_lines({image}, kFixtures));
    std::vector<std::string> libraries;
    // A library mapped into the process; a look-up that loads nothing (RTLD_NOLOAD) names it without this.
    const std::vector<std::string> lines = split_lines(result.err);
    for (const char* name : {"libgdk_pixbuf-2.0.so", "libgobject-2.0.so", "libglib-2.0.so"}) {
      for (const std::string& line : lines) {
        if (line.find(std::string("file=") + name) != std::string::npos &&
            line.find("generating link map") != std::string::npos) {
          libraries.emplace_back(name);
          break;
        }
      }
    }
    return libraries;
  };
  EXPECT_EQ(loaded("english_small.png"), std::vector<std::string>{});
  EXPECT_EQ(loaded("english_small-rle8.bmp"),
            (std::vector<std::string>{"libgdk_pixbuf-2.0.so", "libgobject-2.0.so", "libglib-2.0.so"}));
}

TEST(Cli, FastAnywhereAndRepeatedPaths) {
  const std::vector<std::string> lines = run_lines({"english_small.png", "--fast", "english_small.png"}, kFixtures);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_TRUE(starts_with(lines[0], R"({"path":"english_small.png","width":296,"height":116,"lines":[)"));
}

TEST(Cli, EarlierImagesDoNotChangeLaterResults) {
  const std::vector<std::string> alone = run_lines({"english_small.png"}, kFixtures);
  const std::vector<std::string> after = run_lines({"chinese_small.png", "english_small.png"}, kFixtures);
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], alone[0]);
}

TEST(Cli, AbsolutePathIsWrittenAsGiven) {
  const std::string path = kFixtures + "/english_small.png";
  std::string json_path;
  for (char c : path) {
    if (c == '/') json_path += '\\';
    json_path += c;
  }
  const std::vector<std::string> lines = run_lines({path});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], "{\"path\":\"" + json_path + "\",\"width\":296,")) << lines[0];
}

TEST(Cli, RecogniserWithoutModelsFailsEachImageWithItsSize) {
  const std::vector<std::string> lines =
      run_lines({"english_small.png", "missing.png", "chinese_small.png"}, kFixtures, kProgramWithoutModels);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"path":"english_small.png","width":296,"height":116,"lines":[],"error":"文字识别未完成","errorCode":"OCR_FAILED"})",
          image_failed_line("missing.png"),
          R"({"path":"chinese_small.png","width":248,"height":148,"lines":[],"error":"文字识别未完成","errorCode":"OCR_FAILED"})"}));
}

// The variables of the libraries linked into the program, each of which made it write to stdout or stderr, write
// files into the current directory (oneDNN's and OpenCV's dumps) or warn when malformed. Whatever the caller's
// environment holds, the program's output is that of a clean run.
struct EnvironmentCase {
  const char* name;
  const char* entry;
};

class CallersEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(CallersEnvironment, ChangesNothingOfTheOutput) {
  const std::vector<std::string> images = {kFixtures + "/english_small.png", kFixtures + "/chinese_small.png"};
  TempDir clean_dir;
  const test_support::ProcessResult clean = run_process(kProgram, images, clean_dir.path().string());
  ASSERT_EQ(clean.exit_status, 0);
  ASSERT_EQ(split_lines(clean.out).size(), images.size());

  TempDir dir;
  const test_support::ProcessResult run = run_process(kProgram, images, dir.path().string(), {GetParam().entry});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, clean.out);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> written;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    written.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{}) << "files written into the current directory";
}

INSTANTIATE_TEST_SUITE_P(Cases, CallersEnvironment,
                         ::testing::Values(EnvironmentCase{"onednn_verbose", "ONEDNN_VERBOSE=1"},
                                           EnvironmentCase{"dnnl_verbose", "DNNL_VERBOSE=1"},
                                           EnvironmentCase{"onednn_verbose_all", "ONEDNN_VERBOSE=all"},
                                           EnvironmentCase{"onednn_jit_dump", "ONEDNN_JIT_DUMP=1"},
                                           EnvironmentCase{"omp_display_env", "OMP_DISPLAY_ENV=verbose"},
                                           EnvironmentCase{"omp_display_affinity", "OMP_DISPLAY_AFFINITY=true"},
                                           EnvironmentCase{"omp_num_threads_malformed", "OMP_NUM_THREADS=x"},
                                           EnvironmentCase{"omp_places_malformed", "OMP_PLACES=nonsense"},
                                           EnvironmentCase{"gomp_spincount", "GOMP_SPINCOUNT=infinite"},
                                           EnvironmentCase{"omp_wait_policy", "OMP_WAIT_POLICY=active"},
                                           EnvironmentCase{"opencv_log_level", "OPENCV_LOG_LEVEL=VERBOSE"},
                                           EnvironmentCase{"opencv_trace", "OPENCV_TRACE=1"},
                                           EnvironmentCase{"opencv_cpu_disable", "OPENCV_CPU_DISABLE=AVX2"},
                                           EnvironmentCase{"tbb_version", "TBB_VERSION=1"}),
                         [](const ::testing::TestParamInfo<EnvironmentCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// The CPUs this test may run on, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  return cpus;
}

// The first `count` of `cpus` as taskset's list ("0,1,2").
std::string cpu_list(const std::vector<int>& cpus, std::size_t count) {
  std::string list;
  for (std::size_t k = 0; k < std::min(count, cpus.size()); ++k) {
    if (k > 0) list += ',';
    list += std::to_string(cpus[k]);
  }
  return list;
}

// The program with `arguments`, pinned by taskset to the CPUs of `list`.
test_support::ProcessResult run_pinned(const std::string& list, const std::vector<std::string>& arguments) {
  std::vector<std::string> pinned = {"-c", list, kProgram};
  pinned.insert(pinned.end(), arguments.begin(), arguments.end());
  return run_process("/usr/bin/taskset", pinned);
}

// One image is read on the cores of the process's affinity mask: the detector's kernels on all of them, its lines
// by several workers. Images of many lines at both levels give the same bytes on one core, on a few and on all.
TEST(Cli, OutputIsTheSameOnOneCoreAndOnAll) {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "one core only: nothing to compare";
  const std::string text = std::string(OSTREL_FIXTURES) + "/text/";
  const std::vector<std::string> images = {text + "english_two_column.png", text + "mixed_lines.jpg",
                                           text + "simplified_lines.png", text + "traditional_line.png",
                                           kFixtures + "/chinese_small.png"};
  std::vector<std::string> arguments = images;
  arguments.push_back("--fast");
  arguments.insert(arguments.end(), images.begin(), images.end());
  const test_support::ProcessResult all = run_process(kProgram, arguments);
  ASSERT_EQ(all.exit_status, 0);
  ASSERT_EQ(all.err, "");
  ASSERT_EQ(split_lines(all.out).size(), 2 * images.size());
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (count >= cpus.size()) break;
    const std::string list = cpu_list(cpus, count);
    const test_support::ProcessResult run = run_pinned(list, arguments);
    EXPECT_EQ(run.exit_status, 0) << "taskset -c " << list;
    EXPECT_EQ(run.err, "") << "taskset -c " << list;
    EXPECT_EQ(run.out, all.out) << "taskset -c " << list << " against all " << cpus.size() << " cores";
  }
}

// Several cold processes on four cores read what one core reads: each meets the models' plans anew, made by the line
// workers and the calling thread at the same time in models of different precisions (the f32 direction classifier's
// beside the bf16 detector's or recogniser's). oneDNN 2.6 could make one with a setting of the other's (see
// convolution_descriptor_lock in runner/): with the classifier's plans made beside the first line batches, a line of
// mixed_lines.jpg read with another confidence in about one process of three, which one process alone seldom shows.
TEST(Cli, ColdProcessesOnFourCoresReadWhatOneCoreReads) {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 4) GTEST_SKIP() << "fewer than four cores";
  const std::string text = std::string(OSTREL_FIXTURES) + "/text/";
  const std::vector<std::string> images = {text + "mixed_lines.jpg", text + "english_two_column.png"};
  const auto pinned = [&](std::size_t count) { return run_pinned(cpu_list(cpus, count), images); };
  const test_support::ProcessResult one = pinned(1);
  ASSERT_EQ(one.exit_status, 0);
  ASSERT_EQ(split_lines(one.out).size(), images.size());
  constexpr int kProcesses = 8;
  int differing = 0;
  for (int k = 0; k < kProcesses; ++k) {
    const test_support::ProcessResult four = pinned(4);
    EXPECT_EQ(four.exit_status, 0);
    if (four.out != one.out) ++differing;
  }
  EXPECT_EQ(differing, 0) << "of " << kProcesses << " processes on four cores";
}

// A screenshot-sized page leaves the detector more buffers than it keeps (they are given back before the crops are
// cut, and the next page's detector grows its buffers again): pages of both sizes in turn read the same on one core,
// where nothing runs beside the caller, and on up to four.
TEST(Cli, LargePagesBetweenSmallOnesReadTheSameOnOneCoreAndOnFour) {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "one core only: nothing to compare";
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "needs imagemagick (scripts/install-deps.sh)";
  TempDir dir;
  // The two-column page tiled over 1920 x 1080: small text over a whole screen, as a screenshot has.
  const std::string small = std::string(OSTREL_FIXTURES) + "/text/english_two_column.png";
  const std::string large = (dir.path() / "tiled-1920x1080.png").string();
  const test_support::ProcessResult made =
      run_process("/usr/bin/convert", {"-size", "1920x1080", "tile:" + small, large});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::vector<std::string> arguments = {large, small, large, "--fast", large, small};
  const std::string four = cpu_list(cpus, 4);
  std::vector<std::string> outputs;
  for (const std::string& list : {cpu_list(cpus, 1), four}) {
    const test_support::ProcessResult run = run_pinned(list, arguments);
    EXPECT_EQ(run.exit_status, 0) << "taskset -c " << list;
    EXPECT_EQ(run.err, "") << "taskset -c " << list;
    ASSERT_EQ(split_lines(run.out).size(), 5u) << "taskset -c " << list;
    EXPECT_NE(split_lines(run.out)[0].find("\"text\":"), std::string::npos) << "the large page has lines";
    outputs.push_back(run.out);
  }
  EXPECT_EQ(outputs[1], outputs[0]) << "taskset -c " << four << " against one core";
}

}  // namespace
