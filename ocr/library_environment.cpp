// The caller's environment kept away from the libraries linked into the program.
//
// The program's output is JSON lines on stdout and nothing else: nothing on stderr, no file written, and no
// environment variable may change what is recognised. Several linked libraries act on variables of their own,
// and some of them before main runs:
//   OMP_*, GOMP_*, KMP_*   libgomp reads them in its constructor, at load time: OMP_DISPLAY_ENV prints its
//                          settings on stderr, a malformed OMP_NUM_THREADS or OMP_PLACES warns there.
//   ONEDNN_*, DNNL_*       oneDNN: _VERBOSE prints on stdout, _JIT_DUMP writes one file per kernel into the
//                          current directory, _JIT_PROFILE writes perf maps, _DEFAULT_FPMATH_MODE changes results.
//   OPENCV_*, TBB_*        OpenCV: _LOG_LEVEL logs on stdout, _TRACE writes trace files into the current
//                          directory, _CPU_DISABLE warns on stderr; TBB (its thread pool): TBB_VERSION prints on
//                          stderr.
//   JSIMD_*, JPEGMEM       libjpeg-turbo: other SIMD paths, a memory limit.
//   LEPT_MSG_SEVERITY, LIBHEIF_PLUGIN_PATH, OPJ_NUM_THREADS, AOM_SIMD_CAPS*
//                          Leptonica's message level, libheif's plugins, OpenJPEG's and libaom's threads and SIMD.
// A function in the executable's .preinit_array runs, on glibc, before the constructors of every shared object,
// so removing these variables there hides them from every library at every time. The program then puts in its
// own settings of these libraries (kProgramSettings), the same whatever the caller's environment.
// ONEDNN_MAX_CPU_ISA and DNNL_MAX_CPU_ISA stay: they only narrow the instruction sets oneDNN's kernels use, with
// the same results, and the tests that check each instruction set rely on them.
#include "ocr/library_environment.h"

#include <oneapi/dnnl/dnnl.h>

#include <cstddef>
#include <cstring>

namespace ocr {

namespace {

// Prefixes of the entries ("NAME=value") that are removed; a full name ends with its '='.
constexpr const char* kRemovedPrefixes[] = {
    "OMP_",
    "GOMP_",
    "KMP_",
    "ONEDNN_",
    "DNNL_",
    "OPENCV_",
    "TBB_",
    "JSIMD_",
    "JPEGMEM=",
    "LEPT_MSG_SEVERITY=",
    "LIBHEIF_PLUGIN_PATH=",
    "OPJ_NUM_THREADS=",
    "AOM_SIMD_CAPS",
};
constexpr const char* kKeptVariables[] = {"ONEDNN_MAX_CPU_ISA=", "DNNL_MAX_CPU_ISA="};

// The program's own settings, added once the caller's are removed.
//   OMP_WAIT_POLICY=passive  libgomp's threads wait asleep. By default each of them spins for a while after every
//                            parallel region; one image keeps the detector's threads waiting while its lines are
//                            read by other threads, and processes side by side would lose their cores to it.
constexpr const char* kProgramSettings[] = {"OMP_WAIT_POLICY=passive"};
constexpr std::size_t kProgramSettingCount = sizeof(kProgramSettings) / sizeof(kProgramSettings[0]);

// A loop of its own rather than strncmp: this runs before the C library's and the sanitizers' set-up is known to
// be complete.
bool starts_with(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

bool is_removed(const char* entry) {
  for (const char* kept : kKeptVariables) {
    if (starts_with(entry, kept)) return false;
  }
  for (const char* prefix : kRemovedPrefixes) {
    if (starts_with(entry, prefix)) return true;
  }
  return false;
}

// Where the program's settings went, for put_back_displaced_entries: the start of their slots in the environment
// array, and the entries they displaced from there.
char** settings_slot = nullptr;
char* displaced_entries[kProgramSettingCount] = {};
std::size_t displaced_count = 0;

// Runs before any shared object's constructor (see above), with the process's own environment array, which
// `environ` points to as well: the entries to be removed are dropped by moving the later ones down, in place.
// The program's settings go into the same array (the C library points `environ` at it again when it starts, so
// no other array would be seen): into the room the removed entries left, or, without room, into the slots of the
// last entries, which are kept aside meanwhile and put back once every library has started. Nothing is allocated
// and no library function is called.
void remove_library_variables(int /*argc*/, char** /*argv*/, char** envp) {
  if (envp == nullptr) return;
  char** kept = envp;
  char** entry = envp;
  for (; *entry != nullptr; ++entry) {
    if (!is_removed(*entry)) *kept++ = *entry;
  }
  const auto room = static_cast<std::size_t>(entry - kept);
  const auto kept_count = static_cast<std::size_t>(kept - envp);
  displaced_count = room >= kProgramSettingCount ? 0 : kProgramSettingCount - room;
  if (displaced_count > kept_count) {  // too few entries to make room in: no settings
    displaced_count = 0;
    *kept = nullptr;
    return;
  }
  settings_slot = kept - displaced_count;
  for (std::size_t k = 0; k < displaced_count; ++k) displaced_entries[k] = settings_slot[k];
  for (std::size_t k = 0; k < kProgramSettingCount; ++k) settings_slot[k] = const_cast<char*>(kProgramSettings[k]);
  settings_slot[kProgramSettingCount] = nullptr;
}

// Only an executable's .preinit_array is run, so this unit is linked into each program, never into a library.
[[gnu::used,
  gnu::section(".preinit_array")]] void (*remove_library_variables_at_start)(int, char**,
                                                                             char**) = &remove_library_variables;

// The executable's constructors run after those of every shared object it loads, which have read their settings
// by then: the environment becomes the caller's again, without the removed entries and without the settings.
[[gnu::constructor]] void put_back_displaced_entries() {
  if (settings_slot == nullptr) return;
  for (std::size_t k = 0; k < displaced_count; ++k) settings_slot[k] = displaced_entries[k];
  settings_slot[displaced_count] = nullptr;
  settings_slot = nullptr;
}

}  // namespace

void library_messages_off() {
  // Without its variables oneDNN is quiet already; these calls fix the same settings through its own interface,
  // before the first primitive, whatever it reads later.
  dnnl_set_verbose(0);
  dnnl_set_jit_dump(0);
  dnnl_set_jit_profiling_flags(0);
  dnnl_set_default_fpmath_mode(dnnl_fpmath_mode_strict);
}

}  // namespace ocr
