# Each layer folder calls kgw_add_module() with its sources and its export list (one symbol
# a line, '#' starts a comment).  The folders' objects are linked into kgw_url.so, whose
# version script is the union of the export lists, and into kgw_static, which the tests of
# internal operations link.

set_property(GLOBAL PROPERTY KGW_MODULE_TARGETS "")
set_property(GLOBAL PROPERTY KGW_EXPORT_FILES "")

function(kgw_add_module name)
  cmake_parse_arguments(M "" "EXPORTS" "SOURCES" ${ARGN})
  add_library(kgw_${name} OBJECT ${M_SOURCES})
  target_include_directories(kgw_${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(kgw_${name} PRIVATE KGW_BUILDING_LIBRARY=1)
  target_link_libraries(kgw_${name} PRIVATE kgw_warnings)
  set_property(GLOBAL APPEND PROPERTY KGW_MODULE_TARGETS kgw_${name})
  if(M_EXPORTS)
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/${M_EXPORTS})
    set_property(GLOBAL APPEND PROPERTY KGW_EXPORT_FILES ${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  endif()
endfunction()

# Reads every export list into KGW_EXPORTED_SYMBOLS (sorted, unique).
function(kgw_collect_exports out)
  get_property(files GLOBAL PROPERTY KGW_EXPORT_FILES)
  set(symbols "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*$" "" line "${line}")
      string(STRIP "${line}" line)
      if(NOT line STREQUAL "")
        list(APPEND symbols ${line})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES symbols)
  list(SORT symbols)
  set(${out} ${symbols} PARENT_SCOPE)
endfunction()

function(kgw_link_library)
  get_property(modules GLOBAL PROPERTY KGW_MODULE_TARGETS)
  kgw_collect_exports(symbols)

  set(script "{\n  global:\n")
  foreach(sym IN LISTS symbols)
    string(APPEND script "    ${sym};\n")
  endforeach()
  string(APPEND script "  local:\n    *;\n};\n")
  set(version_script ${CMAKE_BINARY_DIR}/kgw_url.map)
  file(WRITE ${version_script} "${script}")
  string(JOIN "\n" listing ${symbols})
  file(WRITE ${CMAKE_BINARY_DIR}/kgw_url.exports "${listing}\n")

  set(objects "")
  foreach(m IN LISTS modules)
    list(APPEND objects $<TARGET_OBJECTS:${m}>)
  endforeach()
  if(objects STREQUAL "")
    return()
  endif()

  add_library(kgw_url SHARED ${objects})
  set_target_properties(kgw_url PROPERTIES
    PREFIX "" OUTPUT_NAME kgw_url
    LINK_DEPENDS ${version_script}
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  target_link_options(kgw_url PRIVATE
    -Wl,--version-script=${version_script} -Wl,--no-undefined -Wl,-z,defs
    ${KGW_RUNTIME_LINK_OPTIONS})
  target_include_directories(kgw_url PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(kgw_url PRIVATE Threads::Threads ${CMAKE_DL_LIBS})

  # The same objects as a static archive: tests of operations that are not exported link it.
  add_library(kgw_static STATIC ${objects})
  target_include_directories(kgw_static PUBLIC ${PROJECT_SOURCE_DIR}/include
                                               ${PROJECT_SOURCE_DIR})
  target_link_libraries(kgw_static PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
