/*
 * Resolves the model directory from the running binary's own location; the error_code overloads
 * report a failed lookup without throwing, so it ends in the fallback.
 */
#include "ocr/model_directory.h"

#include <filesystem>
#include <system_error>

namespace ocr {

std::string model_directory_choose(std::string_view beside_executable, std::string_view fallback) {
  if (!beside_executable.empty()) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && executable.is_absolute()) {
      const std::filesystem::path candidate = executable.parent_path() / beside_executable;
      if (std::filesystem::is_directory(candidate, error)) {
        const std::filesystem::path normal = candidate.lexically_normal();  // "a/b/.." becomes "a/"
        // A trailing separator leaves an empty filename, which parent_path drops: "/opt/x/models/"
        // gives "/opt/x/models".
        return (normal.has_filename() ? normal : normal.parent_path()).string();
      }
    }
  }
  return std::string(fallback);
}

}  // namespace ocr
