# Third-party pieces, all from Debian packages.
#   native build: libfmt, nlohmann-json, OpenSSL libcrypto, GoogleTest, Google Benchmark
#   mingw builds: the header-only {fmt} and nlohmann-json from /usr/include (through a
#   folder that holds only them, so no Linux header leaks in), GoogleTest built
#   from /usr/src/googletest, and the Windows API.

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
