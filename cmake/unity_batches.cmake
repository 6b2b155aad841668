# Unity batches that name their sources by the path from the checkout's root.
#
# CMake's own batch files include each source by its absolute path, so the text of every batch
# differs from one checkout's folder to another's, and ccache, which hashes a source's text in its
# direct mode, can then reuse another folder's entry only by preprocessing every batch again (in
# its preprocessor mode, several seconds a batch). These batches hold
#   #include "tests/support/harness.cpp"
# found through the checkout's root on the include path: the same text in any folder, and
# __FILE__ still names the source from the checkout's root.
#
# unity_batches_for_all_targets() turns every target with UNITY_BUILD on (CMAKE_UNITY_BUILD when it
# was made) into batches of CMAKE_UNITY_BUILD_BATCH_SIZE sources, in the order they are listed, and
# turns CMake's own batching off for it. Sources outside the checkout (generated ones) are compiled
# on their own. Called once every target exists (deferred to the end of the top directory).

# Writes the batch of the sources gathered so far and starts the next one (within unity_batches).
macro(unity_batches_write)
  set(batch "${binary_dir}/unity/${target}_${index}.cpp")
  file(CONFIGURE OUTPUT "${batch}"
    CONTENT "/* The sources of ${target} compiled as one (cmake/unity_batches.cmake). */\n${includes}" @ONLY)
  list(APPEND kept "${batch}")
  set(includes "")
  set(count 0)
  math(EXPR index "${index} + 1")
endmacro()

function(unity_batches target)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    return()
  endif()
  set(size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT size)
    set(size 8)  # CMake's default
  endif()
  set(kept "")
  set(includes "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    set(inside FALSE)
    set(generated FALSE)
    if(source MATCHES "\\.(cpp|cc|cxx)$" AND NOT source MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    endif()
    if(NOT inside OR generated)
      list(APPEND kept "${source}")
      continue()
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${target}: no source ${path}")
    endif()
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
    string(APPEND includes "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      unity_batches_write()
    endif()
  endforeach()
  if(count GREATER 0)
    unity_batches_write()
  endif()
  set_target_properties(${target} PROPERTIES SOURCES "${kept}" UNITY_BUILD OFF)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# The targets made in `dir` and the directories below it.
function(unity_batches_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    unity_batches_targets("${sub}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(unity_batches_for_all_targets)
  unity_batches_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      get_target_property(unity ${target} UNITY_BUILD)
      if(unity)
        unity_batches(${target})
      endif()
    endif()
  endforeach()
endfunction()
