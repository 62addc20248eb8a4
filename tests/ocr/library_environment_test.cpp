// The unit that keeps the caller's environment from the linked libraries, linked into this test program as into
// the tool: once the program runs, its environment is the caller's without the libraries' variables, and libgomp
// has started with the program's own setting (its threads wait asleep). CTest runs it in two environments: one
// where removed entries leave room for the setting, and one where an entry is displaced while the libraries start
// and put back afterwards.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The environment the process was started with: the kernel's copy, which nothing in the process changes.
std::vector<std::string> started_with() {
  std::ifstream file("/proc/self/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> entries;
  for (std::size_t begin = 0; begin < all.size();) {
    const std::size_t end = all.find('\0', begin);
    entries.push_back(all.substr(begin, end - begin));
    begin = end == std::string::npos ? all.size() : end + 1;
  }
  return entries;
}

bool is_library_variable(const std::string& entry) {
  if (entry.rfind("ONEDNN_MAX_CPU_ISA=", 0) == 0 || entry.rfind("DNNL_MAX_CPU_ISA=", 0) == 0) return false;
  for (const char* prefix : {"OMP_", "GOMP_", "KMP_", "ONEDNN_", "DNNL_", "OPENCV_", "TBB_", "JSIMD_", "JPEGMEM=",
                             "LEPT_MSG_SEVERITY=", "LIBHEIF_PLUGIN_PATH=", "OPJ_NUM_THREADS=", "AOM_SIMD_CAPS"})
    if (entry.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(LibraryEnvironment, IsTheCallersWithoutTheLibrariesVariables) {
  std::vector<std::string> expected;
  for (const std::string& entry : started_with())
    if (!is_library_variable(entry)) expected.push_back(entry);
  std::vector<std::string> now;
  for (char** entry = environ; *entry != nullptr; ++entry) now.emplace_back(*entry);
  // In the same order, none lost (the displaced entry is back), none added (the program's setting is gone).
  EXPECT_EQ(now, expected);
}

TEST(LibraryEnvironment, LibgompStartedWithThreadsThatWaitAsleep) {
  // libgomp prints its settings on stderr only: stderr goes to a file meanwhile. A spin count of 0 is what
  // OMP_WAIT_POLICY=passive sets; its default is 300000.
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  omp_display_env(1);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(capture);
  std::string shown;
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) shown += static_cast<char>(c);
  std::fclose(capture);
  EXPECT_NE(shown.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << shown;
}

}  // namespace
