# Unity builds: each target's C++ sources compile in batches, one batch a
# generated file that includes its sources. Most of a file's compile time
# goes to the same standard and third-party headers, which a batch parses once.
#
# CMake's own unity build writes absolute include paths into its batch files,
# so a clone in another folder compiles everything again even with a warm
# compiler cache. These batches include their sources by paths relative to
# the batch file, and the build folders sit at the same place in every clone
# (build/<preset>), so a batch reads the same in every clone.
#
# Left out of the batches, and compiled alone as before: generated sources,
# sources with options, definitions or include folders of their own, and any
# source marked SKIP_UNITY_BUILD_INCLUSION.

set(VANTRAL_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

function(vantral_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${srcdir}" NORMALIZE ours)
  if(NOT ours)  # third-party sources (GoogleTest for the cross builds) stay as they are
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    return()
  endif()

  set(batched)
  set(kept)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND kept "${src}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${srcdir}" NORMALIZE OUTPUT_VARIABLE abs)
    set(alone OFF)
    foreach(prop GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                 SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${src}" DIRECTORY "${srcdir}" ${prop})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(alone)
      list(APPEND kept "${src}")
    else()
      list(APPEND batched "${abs}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()

  set(dir "${bindir}/unity/${target}")
  set(files)
  set(content "")
  set(n 0)
  set(batch 0)
  foreach(abs IN LISTS batched)
    file(RELATIVE_PATH rel "${dir}" "${abs}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    if(n EQUAL VANTRAL_UNITY_BATCH)
      file(CONFIGURE OUTPUT "${dir}/batch_${batch}.cpp" CONTENT "${content}" @ONLY)
      list(APPEND files "${dir}/batch_${batch}.cpp")
      math(EXPR batch "${batch} + 1")
      set(n 0)
      set(content "")
    endif()
  endforeach()
  if(n GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/batch_${batch}.cpp" CONTENT "${content}" @ONLY)
    list(APPEND files "${dir}/batch_${batch}.cpp")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${files})
endfunction()

# Every target defined below `dir`.
function(vantral_unity_all dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    vantral_unity_target(${t})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    vantral_unity_all("${d}")
  endforeach()
endfunction()
