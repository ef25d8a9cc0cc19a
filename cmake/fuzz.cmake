# SPDX-License-Identifier: MIT
# Compiler settings of the fuzz build (CW_FUZZ, the fuzz preset): every library is instrumented
# for libFuzzer and built with ASan+UBSan; only the fuzz targets link the fuzzer's main.
#
# The fuzzer runtime comes with clang, so this build uses clang++ while the system libraries
# (RE2, fmt, libmount, libsystemd) stay the ones the distribution built with g++: both use
# libstdc++, so the ABI is the same.
#
# libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L. Clang 16 implements
# what its <expected> needs (conditionally trivial special members) but still reports 201907L,
# so the header comes out empty. When a probe shows that, the macro is raised to the value
# libstdc++ checks for; clang warns about redefining a predefined macro, hence the -Wno.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CW_FUZZ needs clang (libFuzzer); configure with the fuzz preset")
endif()

include(CheckCXXSourceCompiles)
set(cw_expected_probe "#include <expected>
int main() { std::expected<int, int> e{1}; return *e - 1; }")
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${cw_expected_probe}" CW_HAVE_EXPECTED)
if(NOT CW_HAVE_EXPECTED)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined")
  check_cxx_source_compiles("${cw_expected_probe}" CW_HAVE_EXPECTED_RAISED)
  if(NOT CW_HAVE_EXPECTED_RAISED)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile std::expected with this libstdc++")
  endif()
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
unset(CMAKE_REQUIRED_FLAGS)

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
