# The image reader's fuzz target. Its seeded mode is always built and run by
# CTest; with OSDFLASH_FUZZ (clang) the libFuzzer build is added:
#   build-fuzz/tests/image_file_fuzz -max_len=120000 -max_total_time=60 corpus/
# (-max_len lets inputs grow past the 100000-byte image limit).
set(image_file_fuzz_source ${CMAKE_CURRENT_LIST_DIR}/ImageFileFuzz.cpp)

add_executable(image_file_fuzz_seeded ${image_file_fuzz_source})
target_link_libraries(image_file_fuzz_seeded PRIVATE osdflash_core)
add_test(NAME image_file_fuzz_seeded COMMAND image_file_fuzz_seeded 2000 1)

if(OSDFLASH_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSDFLASH_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The code under test is compiled into the target itself, so that it carries
  # the fuzzer's coverage and AddressSanitizer's checks.
  add_executable(image_file_fuzz ${image_file_fuzz_source}
    ${PROJECT_SOURCE_DIR}/image/ImageFile.cpp
    ${PROJECT_SOURCE_DIR}/port/SerialKit.cpp)
  target_include_directories(image_file_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(image_file_fuzz PRIVATE OSDFLASH_LIBFUZZER)
  target_compile_options(image_file_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(image_file_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/image_file_fuzz
    CONTENT "$<TARGET_FILE:image_file_fuzz> -max_len=120000\n")
endif()
