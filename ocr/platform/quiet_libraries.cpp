// The ways the decoding libraries are kept from writing to stderr, one case each:
//
// - Leptonica: its own API (message severity, and a stderr handler for the messages no severity gates).
// - GLib, under gdk-pixbuf: its own API (a log writer and a printerr handler that drop everything), set once GLib
//   is in the process (it comes with the BMP loader, and is not linked); gdk-pixbuf's BMP loader reports errors
//   through GError, but GLib's checks (g_return_if_fail, g_warning) would print.
// - libpng and libjpeg, under Leptonica: no API reaches them, as Leptonica makes their read structs and error
//   managers with the libraries' defaults, which print every warning and error. Two library functions are
//   interposed (a definition in the executable comes first in dynamic symbol lookup): each calls the library's
//   own function and then swaps in handlers that keep the libraries' control flow (a libpng error still
//   long-jumps back into Leptonica, a libjpeg error still reaches Leptonica's error_exit) but print nothing.
// - libheif's decoders (libde265 and dav1d print stream errors with fprintf): no API; stderr itself is pointed at
//   /dev/null while they run (StderrSilenced).
//
// TIFF, GIF, WebP, JPEG 2000 and PNM decoding print nothing of their own once Leptonica's messages are off.
// tests/ocr/platform/image_test.cpp feeds each library files that make it speak and checks that nothing arrives.
#include "ocr/platform/quiet_libraries.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ocr/platform/image.h"
#include "ocr/platform/interposition.h"
extern "C" {
#include <jpeglib.h>
}

namespace ocr::platform {

namespace {

std::mutex stderr_mutex;
int stderr_scopes = 0;
int saved_stderr = -1;

GLogWriterOutput drop_glib_message(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

}  // namespace

StderrSilenced::StderrSilenced() {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  if (stderr_scopes++ > 0) return;
  std::fflush(stderr);
  saved_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_stderr >= 0 && null >= 0) ::dup2(null, 2);
  if (null >= 0) ::close(null);
}

StderrSilenced::~StderrSilenced() {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  if (--stderr_scopes > 0 || saved_stderr < 0) return;
  std::fflush(stderr);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  saved_stderr = -1;
}

void image_silence_glib() {
  static std::mutex mutex;
  static bool silenced = false;
  const std::lock_guard<std::mutex> lock(mutex);
  if (silenced) return;
  void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (glib == nullptr) return;
  silenced = true;
  const auto set_writer = reinterpret_cast<decltype(&g_log_set_writer_func)>(::dlsym(glib, "g_log_set_writer_func"));
  const auto set_default =
      reinterpret_cast<decltype(&g_log_set_default_handler)>(::dlsym(glib, "g_log_set_default_handler"));
  const auto set_printerr =
      reinterpret_cast<decltype(&g_set_printerr_handler)>(::dlsym(glib, "g_set_printerr_handler"));
  // Both routes of GLib's messages: structured logging (the writer) and the older handlers, which GLib sends
  // to the same writer unless a handler of their own is set; g_printerr has a handler of its own.
  if (set_writer != nullptr) set_writer(drop_glib_message, nullptr, nullptr);
  if (set_default != nullptr) set_default([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  if (set_printerr != nullptr) set_printerr([](const gchar*) {});
  ::dlclose(glib);  // the handle of RTLD_NOLOAD only; GLib stays with whatever brought it
}

void image_silence_decoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler([](const char*) {});  // Leptonica's messages that no severity gates
  });
  image_silence_glib();
}

}  // namespace ocr::platform

// ---- libpng's and libjpeg's own messages ------------------------------------------------------------------------

namespace {

[[noreturn]] void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet_warning(png_structp, png_const_charp) {}
void jpeg_quiet_output(j_common_ptr) {}

}  // namespace

extern "C" png_structp png_create_read_struct(png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr,
                                              png_error_ptr) {
  using Create = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);
  static const Create create = ocr::platform::next_definition<Create>("png_create_read_struct");
  return create(user_png_ver, error_ptr, png_quiet_error, png_quiet_warning);
}

extern "C" struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* err) {
  using StdError = struct jpeg_error_mgr* (*)(struct jpeg_error_mgr*);
  static const StdError std_error = ocr::platform::next_definition<StdError>("jpeg_std_error");
  struct jpeg_error_mgr* manager = std_error(err);
  manager->output_message = jpeg_quiet_output;
  return manager;
}
