# corvane_batch_sources(): compiles the C++ sources of every target of the project in
# batches of CORVANE_BATCH_SIZE files, one compiler run per batch. Most of a unit's cost is
# parsing and instantiating the same Asio, Beast and GoogleTest templates; a batch pays it
# once. Call it once, after every target is defined.
#
# A batch is a generated file that includes its sources by their path in the checkout
# ("src/yamux/session.cpp", found through -iquote <checkout>), not by an absolute path as
# CMake's own unity build does: the generated file, the compiler's file names and so the
# ccache keys are then the same in every clone, wherever it lies.
set(CORVANE_BATCH_SIZE 8)

function(corvane_batch_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batched)
  set(kept)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$" AND NOT source MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE in_checkout)
      list(APPEND batched ${in_checkout})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()

  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_files)
  set(content)
  set(position 0)
  foreach(source IN LISTS batched)
    string(APPEND content "#include \"${source}\"\n")
    math(EXPR position "${position} + 1")
    math(EXPR in_batch "${position} % ${CORVANE_BATCH_SIZE}")
    if(in_batch EQUAL 0 OR position EQUAL count)
      list(LENGTH batch_files index)
      set(file ${binary_dir}/${target}.batches/batch_${index}.cpp)
      # Written only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: the sources of ${target} compiled together.\n${content}")
      list(APPEND batch_files ${file})
      set(content)
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
  target_compile_options(${target} PRIVATE "SHELL:-iquote ${PROJECT_SOURCE_DIR}")
endfunction()

function(corvane_batch_directory dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    corvane_batch_target(${target})
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    corvane_batch_directory(${subdirectory})
  endforeach()
endfunction()

function(corvane_batch_sources)
  corvane_batch_directory(${PROJECT_SOURCE_DIR})
endfunction()
