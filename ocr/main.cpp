// ostrel-ocr [--fast] PATH...: one JSON line per path on stdout, in argument order; exit status 0.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ocr/library_environment.h"
#include "ocr/model_directory.h"
#include "ocr/output.h"
#include "ocr/recognize.h"

int main(int argc, char** argv) {
  // Buffers of up to 64 MiB come from the heap and go back to it, not to the system: a cold process reading one
  // small image allocates and frees many of a few MiB (each detector pass's input, each Winograd step's rows, the
  // decoders' and OpenCV's images), and one mapped afresh each time costs the system's zeroing of all its pages.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  ocr::library_messages_off();

  // Arguments become UTF-8 text (invalid sequences replaced), which serves both to open the file and as `path`.
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) arguments.push_back(ocr::utf8_sanitize(argv[i]));

  // Only the first "--fast" is the switch; any later one is a path like any other.
  bool fast = false;
  if (const auto it = std::find(arguments.begin(), arguments.end(), "--fast"); it != arguments.end()) {
    arguments.erase(it);
    fast = true;
  }

  // The recogniser lives for the whole run: its models are read while the first image that opens is decoded, and
  // serve every later one. Where they are is fixed when the program is built (see ocr/CMakeLists.txt).
  const ocr::platform::TextRecognizerPtr recognizer = ocr::platform::text_recognizer_create(
      ocr::model_directory_choose(OSTREL_MODELS_BESIDE_EXECUTABLE, OSTREL_MODEL_DIRECTORY));

  const ocr::JsonEncoder encoder;
  for (const std::string& path : arguments) {
    const ocr::Output output = ocr::recognize(path, fast, *recognizer);
    const std::optional<std::string> text = encoder.encode(output);
    if (!text || !ocr::utf8_valid(*text)) continue;
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  }
  // Every image's own objects are gone by now; what is left are the process's: the models, their plans and
  // reordered weights, the libraries' caches. Freeing them one by one takes longer than reading a small image's
  // lines (about 6 ms), and the system takes the whole address space back at exit anyway, so once the lines are
  // safely out the process ends at once. Leak-checked builds free everything, so that a leak stays visible.
#ifndef OSTREL_FULL_TEARDOWN
  if (std::fflush(stdout) == 0) std::_Exit(0);
#endif
  return 0;
}
