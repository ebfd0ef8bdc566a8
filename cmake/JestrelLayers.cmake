# The program is built as one static library per layer. A layer links only the
# layers it names, and those below them; its sources may include headers of
# exactly those layers. The build checks every include of a layer before
# compiling it (check_layer_includes.cmake), so an include that runs back up
# stops the build with the file and line, instead of linking by luck through the
# executable.
#
#   jestrel_layer(<folder> SOURCES <files...> [LAYERS <lower folders...>]
#                 [PUBLIC_LIBS <libs...>] [PRIVATE_LIBS <libs...>])
#
# makes the library jestrel_<folder> from files of jestrel/<folder>/.

set(JESTREL_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)

function(jestrel_layer folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LAYERS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(target jestrel_${folder})
  add_library(${target} STATIC ${ARG_SOURCES})

  set(reach ${folder})
  foreach(layer IN LISTS ARG_LAYERS)
    get_property(below GLOBAL PROPERTY JESTREL_LAYER_REACH_${layer})
    if(NOT below)
      message(FATAL_ERROR "Layer ${folder} builds on ${layer}, which must be defined before it.")
    endif()
    list(APPEND reach ${below})
    target_link_libraries(${target} PUBLIC jestrel_${layer})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY JESTREL_LAYER_REACH_${folder} ${reach})

  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE jestrel_options ${ARG_PRIVATE_LIBS})

  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  string(REPLACE ";" "|" files_arg "${files}")
  string(REPLACE ";" "|" reach_arg "${reach}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${folder} -DREACH=${reach_arg} -DFILES=${files_arg} -DSTAMP=${stamp}
            -P ${JESTREL_LAYER_CHECK}
    DEPENDS ${files} ${JESTREL_LAYER_CHECK}
    COMMENT "Checking that layer ${folder} includes only ${reach}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
