#include "ocr/model_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ocr {
namespace {

namespace fs = std::filesystem;

// This test program's own file and its directory, as the choice sees them.
fs::path own_file() { return fs::read_symlink("/proc/self/exe"); }
std::string own_directory() { return own_file().parent_path().string(); }

TEST(ModelDirectoryChoose, BesideTheExecutableWhenItExistsElseTheFallback) {
  struct Case {
    const char* beside;
    std::string expected;
  };
  const std::string parent = fs::path(own_directory()).parent_path().string();
  const std::string file_name = own_file().filename().string();
  const Case cases[] = {
      {"", "/fallback"},                   // no relative directory: always the fallback
      {"no-such-directory", "/fallback"},  // missing beside the program
      {file_name.c_str(), "/fallback"},    // the program's file itself: not a directory
      {".", own_directory()},              // the program's own directory
      {"..", parent},                      // normalised, not ".../tests/ocr/.."
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beside);
    EXPECT_EQ(model_directory_choose(c.beside, "/fallback"), c.expected);
  }
}

// The current directory plays no part: a relative path is taken from the program's directory, not from it.
TEST(ModelDirectoryChoose, IgnoresTheCurrentDirectory) {
  ASSERT_FALSE(fs::exists(fs::path(own_directory()) / "etc"));
  const fs::path before = fs::current_path();
  fs::current_path("/");
  EXPECT_EQ(model_directory_choose("etc", "/fallback"), "/fallback");  // "/etc" exists relative to "/"
  fs::current_path(before);
}

}  // namespace
}  // namespace ocr
