// Functions of a linked library defined again in this program (ostrel_image is linked statically, so these
// definitions come first): each replacement calls the library's own definition, found once by name. Private to
// ocr/platform.
#pragma once

#include <dlfcn.h>

#include <cstdlib>

namespace ocr::platform {

// The next definition of `name` after this program's own, as a `Function` pointer. A missing one means a broken
// installation (the library the program was built against is not there), which no input can cause: abort.
template <typename Function>
Function next_definition(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

}  // namespace ocr::platform
