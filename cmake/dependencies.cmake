# Third-party pieces, all from Debian packages.
#   native build: libfmt, nlohmann-json, OpenSSL libcrypto, GoogleTest, Google Benchmark
#   mingw builds: the header-only {fmt} and nlohmann-json from /usr/include (through a
#   folder that holds only them, so no Linux header leaks in), GoogleTest built
#   from /usr/src/googletest, and the Windows API.
#
# Libraries with one target name on every build (see the end of this file):
#   vantral_openssl  libssl + libcrypto   Linux: libssl-dev
#   vantral_usrsctp  usrsctp              Linux: libusrsctp-dev
#   vantral_jpeg     the TurboJPEG API    Linux: libturbojpeg0-dev
#   vantral_png      libpng (+ zlib)      Linux: libpng-dev
# The mingw builds link static copies cross-built from Debian's source packages
# by scripts/build-windows-deps.sh into VANTRAL_WINDOWS_DEPS_DIR.

add_library(vantral_thirdparty INTERFACE)

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(_tp "${CMAKE_BINARY_DIR}/thirdparty/include")
  file(MAKE_DIRECTORY "${_tp}")
  foreach(_dir fmt nlohmann)
    if(NOT EXISTS "/usr/include/${_dir}")
      message(FATAL_ERROR "/usr/include/${_dir} is missing: install libfmt-dev and nlohmann-json3-dev")
    endif()
    file(CREATE_LINK "/usr/include/${_dir}" "${_tp}/${_dir}" SYMBOLIC)
  endforeach()
  target_include_directories(vantral_thirdparty SYSTEM INTERFACE "${_tp}")
  target_compile_definitions(vantral_thirdparty INTERFACE FMT_HEADER_ONLY)
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(Threads REQUIRED)
  target_link_libraries(vantral_thirdparty INTERFACE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
endif()

if(VANTRAL_TESTS)
  if(CMAKE_CROSSCOMPILING)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# --- OpenSSL, usrsctp, TurboJPEG, libpng -----------------------------------
add_library(vantral_openssl INTERFACE)
add_library(vantral_usrsctp INTERFACE)
add_library(vantral_jpeg INTERFACE)
add_library(vantral_png INTERFACE)

if(CMAKE_CROSSCOMPILING AND WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_arch x86_64)
  else()
    set(_arch i686)
  endif()
  set(VANTRAL_WINDOWS_DEPS_DIR "$ENV{HOME}/.cache/vantral/windows-deps/${_arch}" CACHE PATH
    "Static Windows libraries built by scripts/build-windows-deps.sh for this architecture")
  set(_deps "${VANTRAL_WINDOWS_DEPS_DIR}")
  # <deps>/<name> links to the entry in use; an entry counts once its stamp exists.
  foreach(_name openssl usrsctp libjpeg-turbo libpng)
    if(NOT EXISTS "${_deps}/${_name}/vantral-stamp")
      message(FATAL_ERROR "${_deps}/${_name} is missing or incomplete: "
        "run `bash scripts/build-windows-deps.sh ${_arch}` (a few minutes, once per machine)")
    endif()
  endforeach()

  # vantral_win_static(<target> <library file> <include dir> [<link dependencies>...])
  function(vantral_win_static target file incdir)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${file}"
      INTERFACE_INCLUDE_DIRECTORIES "${incdir}"
      INTERFACE_LINK_LIBRARIES "${ARGN}")
  endfunction()

  # The Windows libraries static libcrypto needs, as its libcrypto.pc names them.
  file(STRINGS "${_deps}/openssl/lib/pkgconfig/libcrypto.pc" _ssl_sys REGEX "^Libs.private:")
  string(REGEX MATCHALL "-l[A-Za-z0-9_]+" _ssl_sys "${_ssl_sys}")
  list(TRANSFORM _ssl_sys REPLACE "^-l" "")
  vantral_win_static(vantral_win_crypto "${_deps}/openssl/lib/libcrypto.a" "${_deps}/openssl/include" ${_ssl_sys})
  vantral_win_static(vantral_win_ssl "${_deps}/openssl/lib/libssl.a" "${_deps}/openssl/include" vantral_win_crypto)
  vantral_win_static(vantral_win_usrsctp "${_deps}/usrsctp/lib/libusrsctp.a" "${_deps}/usrsctp/include" ws2_32 iphlpapi)
  # Without it, usrsctp.h (outside MSVC) defines uint8_t, int32_t ... as macros.
  set_property(TARGET vantral_win_usrsctp PROPERTY INTERFACE_COMPILE_DEFINITIONS "SCTP_STDINT_INCLUDE=<stdint.h>")
  vantral_win_static(vantral_win_turbojpeg "${_deps}/libjpeg-turbo/lib/libturbojpeg.a" "${_deps}/libjpeg-turbo/include")
  # zlib: the static archive of libz-mingw-w64-dev (never its import library).
  find_library(VANTRAL_WIN_ZLIB NAMES libz.a REQUIRED)
  vantral_win_static(vantral_win_png "${_deps}/libpng/lib/libpng16.a" "${_deps}/libpng/include" "${VANTRAL_WIN_ZLIB}")

  target_link_libraries(vantral_openssl INTERFACE vantral_win_ssl vantral_win_crypto)
  target_link_libraries(vantral_usrsctp INTERFACE vantral_win_usrsctp)
  target_link_libraries(vantral_jpeg INTERFACE vantral_win_turbojpeg)
  target_link_libraries(vantral_png INTERFACE vantral_win_png)
else()
  find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
  find_package(PNG REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VANTRAL_USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
  pkg_check_modules(VANTRAL_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  target_link_libraries(vantral_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  target_link_libraries(vantral_usrsctp INTERFACE PkgConfig::VANTRAL_USRSCTP)
  target_link_libraries(vantral_jpeg INTERFACE PkgConfig::VANTRAL_TURBOJPEG)
  target_link_libraries(vantral_png INTERFACE PNG::PNG)
endif()
