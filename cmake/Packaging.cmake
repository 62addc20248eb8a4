# Shipping the program: the manual page, the copyright file, the Debian package and the `deb` target.
#
# The installed program reads the models installed beside it, else OSTREL_INSTALLED_MODEL_DIR, fixed at configure
# time from CMAKE_INSTALL_PREFIX. A package is built only from a tree configured with the prefix that the package
# installs into, so that its manual page names the right directory and its fallback is right: CPack is set up only
# when CMAKE_INSTALL_PREFIX is /usr. From any other tree the `deb` target configures such a tree of its own
# (build/deb) and runs CPack there.

option(OSTREL_MAN_GZIP "Install the manual page gzipped (as Debian packages ship it)" OFF)

# The install rules put the models in DATADIR/ostrel-ocr under the prefix; the installed program's fallback should
# name the same directory.
set(OSTREL_MODELS_INSTALLED_AT "${CMAKE_INSTALL_FULL_DATADIR}/ostrel-ocr")
if(NOT OSTREL_INSTALLED_MODEL_DIR STREQUAL OSTREL_MODELS_INSTALLED_AT)
  message(WARNING "The installed program reads its models from \"${OSTREL_INSTALLED_MODEL_DIR}\", but they are "
          "installed in \"${OSTREL_MODELS_INSTALLED_AT}\" (GNUInstallDirs names the absolute data directory "
          "CMAKE_INSTALL_FULL_DATADIR).")
endif()

# The manual page: doc/ostrel-ocr.1.scd with the version and the model directory substituted, rendered by scdoc.
find_program(OSTREL_SCDOC scdoc)
set(OSTREL_MAN_PAGE "${CMAKE_BINARY_DIR}/ostrel-ocr.1")
if(OSTREL_SCDOC)
  configure_file("${CMAKE_SOURCE_DIR}/doc/ostrel-ocr.1.scd" "${CMAKE_BINARY_DIR}/doc/ostrel-ocr.1.scd" @ONLY)
  add_custom_command(
    OUTPUT "${OSTREL_MAN_PAGE}"
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"" sh "${OSTREL_SCDOC}"
            "${CMAKE_BINARY_DIR}/doc/ostrel-ocr.1.scd" "${OSTREL_MAN_PAGE}"
    DEPENDS "${CMAKE_BINARY_DIR}/doc/ostrel-ocr.1.scd"
    COMMENT "Rendering the manual page ostrel-ocr(1)"
    VERBATIM)
  set(OSTREL_MAN_INSTALLED "${OSTREL_MAN_PAGE}")
  if(OSTREL_MAN_GZIP)
    # -n: no name or time stamp in the header, so that the same page always gives the same bytes.
    add_custom_command(
      OUTPUT "${OSTREL_MAN_PAGE}.gz"
      COMMAND sh -c "gzip -9nc \"$1\" > \"$1.gz.tmp\" && mv \"$1.gz.tmp\" \"$1.gz\"" sh "${OSTREL_MAN_PAGE}"
      DEPENDS "${OSTREL_MAN_PAGE}"
      COMMENT "Compressing the manual page"
      VERBATIM)
    set(OSTREL_MAN_INSTALLED "${OSTREL_MAN_PAGE}.gz")
  endif()
  add_custom_target(man-page ALL DEPENDS "${OSTREL_MAN_INSTALLED}")
  install(FILES "${OSTREL_MAN_INSTALLED}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  message(STATUS "scdoc not found: the manual page is neither built nor installed (scripts/install-deps.sh)")
endif()

install(FILES "${CMAKE_SOURCE_DIR}/doc/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The Debian package that holds `file`, as dpkg knows it, into `out`; a file of no package stops the configuration.
function(ostrel_package_owning file out)
  execute_process(COMMAND dpkg-query -S "${file}" OUTPUT_VARIABLE owner RESULT_VARIABLE query ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT query EQUAL 0)
    message(FATAL_ERROR "No package: dpkg knows no package holding ${file}.")
  endif()
  string(REGEX REPLACE "[:,].*" "" package "${owner}")
  set(${out} "${package}" PARENT_SCOPE)
endfunction()

# The Debian package, from a tree whose prefix is /usr.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  if(NOT OSTREL_INSTALLED_MODEL_DIR STREQUAL OSTREL_MODELS_INSTALLED_AT)
    message(FATAL_ERROR "No package: its program would not find its models (see the warning above).")
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ostrel-ocr)
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_VENDOR "the ostrel-ocr developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read the text in image files, one JSON line per image")
  # The extended description; CPack indents its lines as the control file wants.
  string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "ostrel-ocr reads the text in image files (PNG, JPEG, TIFF, GIF, WebP, BMP, PNM,"
         "JPEG 2000, HEIC, AVIF) and prints, for each path, one compact JSON line: the"
         "path, the image's pixel size and the recognised lines in reading order with"
         "their text, confidence and normalised box, or an error code. It reads"
         "Simplified Chinese, Traditional Chinese and English with the PaddleOCR"
         "PP-OCRv4 models, which the package includes.")
  set(CPACK_PACKAGE_CONTACT "the ostrel-ocr developers <dev@ostrel.invalid>")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the library dependencies, from dpkg-shlibdeps (dpkg-dev)
  # The script tables of the language correction are data files that no library link names; so is gdk-pixbuf's
  # BMP loader, which the program opens by its path (ocr/platform/bmp_decoding.cpp): the package that holds it
  # (on Debian 12 the library's own, libgdk-pixbuf-2.0-0) is asked of dpkg.
  ostrel_package_owning("${OSTREL_GDK_PIXBUF_BMP_LOADER}" bmp_loader_package)
  # libheif too is opened rather than linked (ocr/platform/heif_library.h), by its soname: its package as well.
  find_library(OSTREL_LIBHEIF_FILE NAMES "${OSTREL_LIBHEIF}" REQUIRED)
  ostrel_package_owning("${OSTREL_LIBHEIF_FILE}" libheif_package)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libopencc-data, ${bmp_loader_package}, ${libheif_package}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ostrel-ocr_VERSION_ARCH.deb
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_STRIP_FILES ON)
  if(DEFINED OSTREL_PACKAGE_DIR)
    set(CPACK_OUTPUT_FILE_PREFIX "${OSTREL_PACKAGE_DIR}")
  endif()
  include(CPack)
endif()

# `deb`: the package built in a tree of its own, configured with the prefix /usr and the models already fetched
# here, and written to this build directory as ostrel-ocr_VERSION_ARCH.deb. The installed program's model
# directory is dropped from that tree's cache before each configure, so that it always follows the prefix.
set(OSTREL_DEB_TREE "${CMAKE_BINARY_DIR}/deb")
add_custom_target(deb
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_SOURCE_DIR}" -B "${OSTREL_DEB_TREE}" -G "${CMAKE_GENERATOR}"
          -U OSTREL_INSTALLED_MODEL_DIR
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DOSTREL_MAN_GZIP=ON
          -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_FUZZ=OFF -DOSTREL_SANITIZE=OFF
          "-DOSTREL_MODEL_DIR=${OSTREL_MODEL_DIR}" "-DOSTREL_PACKAGE_DIR=${CMAKE_BINARY_DIR}"
          "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
  COMMAND "${CMAKE_COMMAND}" --build "${OSTREL_DEB_TREE}" --target package
  DEPENDS models
  COMMENT "Building the Debian package in ${OSTREL_DEB_TREE}"
  USES_TERMINAL
  VERBATIM)
