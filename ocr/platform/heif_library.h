// libheif, opened at the first file that may be HEIF rather than at start-up: the library and the codecs it links
// (libde265, x265, dav1d, libaom) are a fifth of the program's libraries and about 4 ms of every start, which most
// runs, reading no HEIF file, never need. Private to ocr/platform/ (it includes the library's header).
#pragma once

#include <libheif/heif.h>

namespace ocr::platform {

// The functions of libheif that the decoding layer calls, by the library's own declarations.
struct HeifLibrary {
  decltype(&heif_check_filetype) check_filetype;
  decltype(&heif_context_alloc) context_alloc;
  decltype(&heif_context_free) context_free;
  decltype(&heif_context_read_from_memory_without_copy) context_read_from_memory_without_copy;
  decltype(&heif_context_get_primary_image_handle) context_get_primary_image_handle;
  decltype(&heif_context_get_list_of_top_level_image_IDs) context_get_list_of_top_level_image_IDs;
  decltype(&heif_context_get_image_handle) context_get_image_handle;
  decltype(&heif_image_handle_release) image_handle_release;
  decltype(&heif_image_handle_get_width) image_handle_get_width;
  decltype(&heif_image_handle_get_height) image_handle_get_height;
  decltype(&heif_image_handle_get_ispe_width) image_handle_get_ispe_width;
  decltype(&heif_image_handle_get_ispe_height) image_handle_get_ispe_height;
  decltype(&heif_image_handle_has_alpha_channel) image_handle_has_alpha_channel;
  decltype(&heif_decoding_options_alloc) decoding_options_alloc;
  decltype(&heif_decoding_options_free) decoding_options_free;
  decltype(&heif_decode_image) decode_image;
  decltype(&heif_image_release) image_release;
  decltype(&heif_image_get_width) image_get_width;
  decltype(&heif_image_get_height) image_get_height;
  decltype(&heif_image_get_plane_readonly) image_get_plane_readonly;
  decltype(&heif_image_get_bits_per_pixel_range) image_get_bits_per_pixel_range;
  decltype(&heif_image_is_premultiplied_alpha) image_is_premultiplied_alpha;
};

// The library, opened once for the process (thread-safe); null when it cannot be opened or lacks a function,
// in which case no file is read as HEIF. Opened with its symbols global, so that the codecs it loads are found
// after this program's own definitions of their functions (image.cpp replaces one of dav1d's).
const HeifLibrary* heif_library();

}  // namespace ocr::platform
