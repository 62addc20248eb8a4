// Owning handles for the C objects of Leptonica and libheif: each wrapped once, here, as a std::unique_ptr whose
// deleter is the library's own release function (libheif's through heif_library(), which is open whenever one of its
// objects exists). Private to ocr/platform/ (it includes the libraries' headers).
#pragma once

#include <leptonica/allheaders.h>
#include <unistd.h>

#include <memory>

#include "ocr/platform/heif_library.h"

namespace ocr::platform {

struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

struct HeifContextDeleter {
  void operator()(heif_context* context) const { heif_library()->context_free(context); }
};
using HeifContextPtr = std::unique_ptr<heif_context, HeifContextDeleter>;

struct HeifHandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_library()->image_handle_release(handle); }
};
using HeifHandlePtr = std::unique_ptr<heif_image_handle, HeifHandleDeleter>;

struct HeifImageDeleter {
  void operator()(heif_image* image) const { heif_library()->image_release(image); }
};
using HeifImagePtr = std::unique_ptr<heif_image, HeifImageDeleter>;

struct HeifDecodingOptionsDeleter {
  void operator()(heif_decoding_options* options) const { heif_library()->decoding_options_free(options); }
};
using HeifDecodingOptionsPtr = std::unique_ptr<heif_decoding_options, HeifDecodingOptionsDeleter>;

// An owned file descriptor, closed on destruction; -1 holds nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ocr::platform
