// Preloaded into ostrel-ocr by bench/ocr_bench.py for the run that counts oneDNN primitive creations. The program
// keeps oneDNN's variables out of its environment and turns oneDNN's messages off through its interface at start,
// so ONEDNN_VERBOSE alone shows nothing: this library stands in for that call and sets oneDNN's verbose level 2
// (a line for each primitive created or found in the cache, and for each run) whatever level it is asked for.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <oneapi/dnnl/dnnl.h>
#include <string.h>

dnnl_status_t dnnl_set_verbose(int level) {
  (void)level;
  // Copied rather than cast: ISO C has no conversion from an object pointer to a function pointer.
  const void* symbol = dlsym(RTLD_NEXT, "dnnl_set_verbose");
  dnnl_status_t (*library_set_verbose)(int) = NULL;
  if (symbol == NULL) return dnnl_runtime_error;
  memcpy(&library_set_verbose, &symbol, sizeof library_set_verbose);
  return library_set_verbose(2);
}
