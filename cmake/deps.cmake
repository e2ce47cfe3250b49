# External libraries, from Debian packages (native) or the mingw-w64 packages (Windows).

# libgcrypt: hashing (SHA-1, MD5) and AES.
if(WIN32)
  find_library(GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(GPGERROR_LIB NAMES libgpg-error.a REQUIRED)
  find_path(GCRYPT_INCLUDE gcrypt.h REQUIRED)
  add_library(vbx_gcrypt INTERFACE)
  target_include_directories(vbx_gcrypt SYSTEM INTERFACE ${GCRYPT_INCLUDE})
  target_link_libraries(vbx_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB} ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(vbx_gcrypt INTERFACE)
  target_link_libraries(vbx_gcrypt INTERFACE PkgConfig::GCRYPT)
endif()

# Header-only libraries (nlohmann-json, rapidxml) from the Debian packages. The cross
# compilers do not search /usr/include, so only these two folders are linked in.
set(VBX_HEADERONLY_DIR ${CMAKE_BINARY_DIR}/headeronly)
file(MAKE_DIRECTORY ${VBX_HEADERONLY_DIR})
foreach(dir nlohmann rapidxml)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VBX_HEADERONLY_DIR}/${dir} SYMBOLIC)
endforeach()
add_library(vbx_headeronly INTERFACE)
target_include_directories(vbx_headeronly SYSTEM INTERFACE ${VBX_HEADERONLY_DIR})

# GoogleTest, built from the Debian sources for whichever target this is.
if(VBX_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()
