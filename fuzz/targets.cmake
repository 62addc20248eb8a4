# The fuzz targets and what each links. Included by fuzz/CMakeLists.txt (libFuzzer executables, clang only) and
# by tests/fuzz/CMakeLists.txt (the same targets with fuzz/replay_main.cpp, replaying the seed corpora in CTest).
set(OSTREL_FUZZ_TARGETS fuzz_json fuzz_image_decode fuzz_recognize fuzz_model_load)
set(OSTREL_FUZZ_LIBS_fuzz_json "")  # compiles ocr/output.cpp itself: the writer alone, without the pipeline
set(OSTREL_FUZZ_LIBS_fuzz_image_decode ostrel_image)
set(OSTREL_FUZZ_LIBS_fuzz_recognize ostrel_core ostrel_runner)
set(OSTREL_FUZZ_LIBS_fuzz_model_load ostrel_runner)

# ostrel_add_fuzz_target(EXECUTABLE NAME [SOURCES...]): EXECUTABLE built from fuzz/NAME.cpp and SOURCES. The
# recognition target reads the build tree's models.
function(ostrel_add_fuzz_target executable name)
  add_executable(${executable} "${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp" ${ARGN})
  target_include_directories(${executable} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${executable} PRIVATE ${OSTREL_FUZZ_LIBS_${name}} ostrel_flags)
  if(name STREQUAL "fuzz_json")
    target_sources(${executable} PRIVATE "${CMAKE_SOURCE_DIR}/ocr/output.cpp")
  endif()
  if(name STREQUAL "fuzz_recognize")
    target_compile_definitions(${executable} PRIVATE OSTREL_FUZZ_MODEL_DIR="${OSTREL_MODEL_DIR}")
    add_dependencies(${executable} models)
  endif()
endfunction()
