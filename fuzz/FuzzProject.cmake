# Included by the fuzz preset right after project(Veltrobox): every library of
# the build gets libFuzzer's coverage and the sanitizers (address, undefined
# behaviour and float-to-integer overflow), and the fuzz targets are added
# (the libraries they link are defined later in the same configure run).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
                    -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined,float-cast-overflow)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/fuzz)
