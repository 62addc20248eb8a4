// Development driver of the recogniser (not a test, not run by CTest): recognises images with the tuning of a
// level, optionally changed on the command line, and prints one line per image in the scorer's form (boxes with a
// top-left origin, lines in reading order).
//   text_dev [--fast] [--threads=N] [--NAME=VALUE ...] [--details] IMAGE...
// Names: strip-pixels, first-side, second-min-side, target, tolerance, min-side, upscale, pad, thresh, box-thresh,
// unclip, drop, gap-advance, gap-cap, gap-min, space-prob, spacing (0/1), width-scale, retry-below, batch, join,
// split, extend. --details adds each line's emitted characters (label, first and last time step) and the ink per
// column of its recogniser input.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/recognition_engine.h"
#include "runner/runner.h"

namespace {

using namespace ocr::platform;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool apply(RecognitionTuning& s, const std::string& name, double v) {
  if (name == "strip-pixels")
    s.sizing.max_strip_pixels = static_cast<int64_t>(v);
  else if (name == "first-side")
    s.sizing.first_max_long_side = static_cast<int>(v);
  else if (name == "second-min-side")
    s.sizing.min_long_side_second = static_cast<int>(v);
  else if (name == "target")
    s.sizing.target_text_height = v;
  else if (name == "tolerance")
    s.sizing.rescale_tolerance = v;
  else if (name == "min-side")
    s.sizing.min_long_side = static_cast<int>(v);
  else if (name == "upscale")
    s.sizing.max_upscale = v;
  else if (name == "pad")
    s.sizing.pad = static_cast<int>(v);
  else if (name == "thresh")
    s.detection.threshold = static_cast<float>(v);
  else if (name == "box-thresh")
    s.detection.box_threshold = static_cast<float>(v);
  else if (name == "unclip")
    s.detection.unclip_ratio = v;
  else if (name == "drop")
    s.drop_score = static_cast<float>(v);
  else if (name == "gap-advance")
    s.spacing.gap_over_advance = v;
  else if (name == "gap-cap")
    s.spacing.median_gap_cap = v;
  else if (name == "gap-min")
    s.spacing.min_gap_columns = v;
  else if (name == "width-scale")
    s.line_width_scale = v;
  else if (name == "retry-below")
    s.full_width_retry_below = static_cast<float>(v);
  else if (name == "space-prob")
    s.spacing.min_space_probability = static_cast<float>(v);
  else if (name == "spacing")
    s.spacing.enabled = v != 0;
  else if (name == "batch")
    s.batch_size = static_cast<int>(v);
  else if (name == "join")
    s.joining.max_gap_ratio = v;
  else if (name == "split")
    s.splitting.max_blank_ratio = v;
  else if (name == "extend")
    s.crop_extension = v;
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool fast = false;
  for (const std::string& a : args) fast = fast || a == "--fast";
  RecognitionTuning settings = recognition_tuning(fast ? RecognitionLevel::fast : RecognitionLevel::accurate);
  std::vector<std::string> paths;
  bool details = false;
  int threads = 0;
  for (const std::string& a : args) {
    if (a == "--fast") continue;
    if (a.rfind("--threads=", 0) == 0) {
      threads = std::atoi(a.c_str() + 10);
      continue;
    }
    if (a == "--details") {
      details = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      const std::size_t eq = a.find('=');
      if (eq == std::string::npos || !apply(settings, a.substr(2, eq - 2), std::atof(a.c_str() + eq + 1))) {
        std::fprintf(stderr, "text_dev: unknown option %s\n", a.c_str());
        return 2;
      }
      continue;
    }
    paths.push_back(a);
  }
  image_silence_decoders();
  // The engine uses the cores of the affinity mask, read when it loads: --threads=N narrows it to the first N.
  if (threads > 0) {
    cpu_set_t allowed, narrowed;
    CPU_ZERO(&narrowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &narrowed);
          ++taken;
        }
      sched_setaffinity(0, sizeof narrowed, &narrowed);
    }
  }
  std::string error;
  RecognitionEngine engine(OSTREL_TEST_MODEL_DIR);
  if (!engine.load(error)) {
    std::fprintf(stderr, "text_dev: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& path : paths) {
    const ImageSourcePtr source = image_source_open(path);
    std::unique_ptr<Image> image = source ? image_decode_first(*source) : nullptr;
    if (!image) {
      std::printf("{\"path\":%s,\"width\":0,\"height\":0,\"lines\":[]}\n", json_string(path).c_str());
      continue;
    }
    std::vector<RecognizedLine> lines;
    if (!engine.run(*image, settings, lines, error, details ? LineDetails::kept : LineDetails::omitted)) {
      std::fprintf(stderr, "text_dev: %s: %s\n", path.c_str(), error.c_str());
      lines.clear();
    }
    const double w = static_cast<double>(image->width);
    const double h = static_cast<double>(image->height);
    // Reading order: tops within 0.01 of the image height are one row, read left to right.
    std::vector<RecognizedLine> ordered;
    for (RecognizedLine& line : lines) {
      auto at = ordered.end();
      while (at != ordered.begin()) {
        const RecognizedLine& earlier = *(at - 1);
        const double dy = line.box.top / h - earlier.box.top / h;
        const bool before = std::fabs(dy) > 0.01 ? dy < 0 : line.box.left < earlier.box.left;
        if (!before) break;
        --at;
      }
      ordered.insert(at, std::move(line));
    }
    std::string out = "{\"path\":" + json_string(path) + ",\"width\":" + std::to_string(image->width) +
                      ",\"height\":" + std::to_string(image->height) + ",\"lines\":[";
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      const RecognizedLine& l = ordered[i];
      char numbers[256];
      std::snprintf(numbers, sizeof numbers, ",\"confidence\":%.4f,\"x\":%.5f,\"y\":%.5f,\"w\":%.5f,\"h\":%.5f}",
                    l.confidence, l.box.left / w, l.box.top / h, (l.box.right - l.box.left) / w,
                    (l.box.bottom - l.box.top) / h);
      out += (i ? ",{\"text\":" : "{\"text\":") + json_string(l.text) + numbers;
      if (details) {
        out.pop_back();
        out += ",\"emitted\":[";
        for (std::size_t k = 0; k < l.emitted.size(); ++k) {
          out += k ? ",[" : "[";
          out += std::to_string(l.emitted[k].label) + "," + std::to_string(l.emitted[k].first_step) + "," +
                 std::to_string(l.emitted[k].last_step) + "]";
        }
        out += "],\"ink\":[";
        for (std::size_t k = 0; k < l.column_ink.size(); ++k) {
          if (k) out += ",";
          out += std::to_string(l.column_ink[k]);
        }
        out += "]}";
      }
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  return 0;
}
