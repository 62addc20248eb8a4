// Where the program finds its models.
#pragma once

#include <string>
#include <string_view>

namespace ocr {

// The directory named by `beside_executable`, a path relative to the directory of the running program's own file
// (as /proc/self/exe names it, symbolic links resolved), when it is a directory; otherwise `fallback`. An empty
// `beside_executable` always gives `fallback`. Reads neither the environment nor the current directory, so an
// installed tree finds its models wherever it was installed or moved to.
std::string model_directory_choose(std::string_view beside_executable, std::string_view fallback);

}  // namespace ocr
