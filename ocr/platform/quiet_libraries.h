// Keeps the image libraries from writing to stderr, which the tool promises to leave empty. Where a library has an
// API for it, that API is used (image_silence_decoders in image.h); where it has none, the ways below do the job.
// quiet_libraries.cpp gives each case and its reason. Private to ocr/platform/.
#pragma once

namespace ocr::platform {

// GLib's messages dropped, through its own API, once GLib is in the process: it is not linked, and comes with
// gdk-pixbuf's BMP loader, which calls this once it is open (image_silence_decoders calls it too, for a program that
// links GLib). Does nothing while GLib is not loaded, and nothing after the first time it was.
void image_silence_glib();

// While alive, file descriptor 2 is /dev/null. For libheif's decoders, which print some stream errors straight to
// stderr (libde265 with fprintf, dav1d's input checks) and offer no way to stop them. Scopes on several threads
// share one redirection, undone when the last ends; whatever else the process writes to stderr meanwhile is lost.
class StderrSilenced {
 public:
  StderrSilenced();
  ~StderrSilenced();
  StderrSilenced(const StderrSilenced&) = delete;
  StderrSilenced& operator=(const StderrSilenced&) = delete;
};

}  // namespace ocr::platform
