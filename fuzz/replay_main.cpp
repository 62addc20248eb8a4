// Runs a fuzz target's LLVMFuzzerTestOneInput once over each input named on the command line, without libFuzzer,
// so that a seed corpus or a crash reproducer also runs under GCC in CTest. A directory stands for every regular
// file in it, in name order. While an input runs, file descriptor 2 is a scratch file: the code under test must
// write nothing to stderr, so anything found there fails the run (and is shown). Exits 0 when every input ran
// silently; 1 when there was no input, one could not be read, or one wrote to stderr; a failed check in the
// target aborts.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

int saved_stderr = -1;  // the real stderr while an input runs
int capture_fd = -1;    // the scratch file standing in for it

// Copies what was captured so far to the real stderr (async-signal-safe: only read, write, lseek).
void show_captured() {
  if (saved_stderr < 0 || capture_fd < 0) return;
  char buffer[4096];
  ::lseek(capture_fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(capture_fd, buffer, sizeof buffer)) > 0;) {
    if (::write(saved_stderr, buffer, static_cast<size_t>(n)) < 0) break;
  }
}

// A failed check aborts inside the target, its message in the scratch file: show it before dying.
void on_abort(int signal) {
  show_captured();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    std::error_code error;
    if (fs::is_directory(path, error)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
        if (entry.is_regular_file(error)) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else {
      inputs.push_back(path);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::FILE* scratch = std::tmpfile();
  saved_stderr = ::dup(2);
  if (scratch == nullptr || saved_stderr < 0) {
    std::fprintf(stderr, "replay: cannot make the stderr scratch file\n");
    return 1;
  }
  capture_fd = ::fileno(scratch);
  std::signal(SIGABRT, on_abort);
  for (const fs::path& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
    std::fflush(stdout);
    if (::ftruncate(capture_fd, 0) != 0 || ::dup2(capture_fd, 2) < 0) return 1;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::fflush(stderr);
    ::dup2(saved_stderr, 2);
    if (::lseek(capture_fd, 0, SEEK_END) > 0) {
      std::fprintf(stderr, "replay: %s wrote to stderr:\n", path.c_str());
      show_captured();
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
