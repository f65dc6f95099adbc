# Each layer folder calls kgw_add_module() with its sources, its export list (one symbol
# a line, '#' starts a comment), the headers it owns and the modules it may use.  The
# folders' objects are linked into kgw_url.so, whose version script is the union of the
# export lists, and into kgw_static, which the tests of internal operations link.
#
#   kgw_add_module(NAME SOURCES a.cpp ... [EXPORTS exports.txt] [DEPS module ...]
#                  [HEADERS kgw/x.h ...] [INTERNAL_HEADERS kgw/internal/y.h ...]
#                  [SHARES z.h ...])
#
# HEADERS are the module's public headers (include/kgw/, installed), INTERNAL_HEADERS the
# headers it shares with the modules above it (include/kgw/internal/, not installed); the
# headers in the module's own folder are its own.  SHARES names the few headers of the
# module's folder that a module declaring it in DEPS may include as well (the SSL library's
# entry points, net/kssl_provider.h, are one).  DEPS names modules added before this one.
#
# A module does not see include/ itself: it compiles against a folder of its own in the
# build tree (layers/NAME/) that holds links to the headers of the module and of every
# module it reaches through DEPS, and nothing else.  So a lower layer that includes a
# higher layer's header fails to compile.  The view follows DEPS transitively, because a
# public header includes its own module's dependencies; tests/layers/check_layers.py is
# stricter and asks every file to include only what its module declares itself.  The
# table of modules (kgw_layers.txt in the build tree) is what that check reads.

set_property(GLOBAL PROPERTY KGW_MODULE_TARGETS "")
set_property(GLOBAL PROPERTY KGW_EXPORT_FILES "")
set_property(GLOBAL PROPERTY KGW_LAYER_MODULES "")
set_property(GLOBAL PROPERTY KGW_LAYER_TABLE "")

# Links FILE (absolute) into the view folder VIEW under the relative name NAME.
function(kgw_view_link view name file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "kgw: ${file} does not exist")
  endif()
  get_filename_component(parent ${view}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${file} ${view}/${name} SYMBOLIC)
endfunction()

# Every module that NAME reaches through DEPS (NAME itself excluded), lowest last.
function(kgw_module_closure out)
  set(result "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue m)
    if(m IN_LIST result)
      continue()
    endif()
    get_property(known GLOBAL PROPERTY KGW_LAYER_MODULES)
    if(NOT m IN_LIST known)
      message(FATAL_ERROR "kgw: DEPS names '${m}', which is not a module added before")
    endif()
    list(APPEND result ${m})
    get_property(deps GLOBAL PROPERTY KGW_LAYER_DEPS_${m})
    list(APPEND queue ${deps})
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Gives TARGET the include view of module NAME (declared with kgw_layer_declare).
function(kgw_layer_view target name)
  get_property(deps GLOBAL PROPERTY KGW_LAYER_DEPS_${name})
  kgw_module_closure(reach ${deps})
  set(view ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(m IN ITEMS ${name} ${reach})
    get_property(headers GLOBAL PROPERTY KGW_LAYER_HEADERS_${m})
    foreach(h IN LISTS headers)
      kgw_view_link(${view} ${h} ${PROJECT_SOURCE_DIR}/include/${h})
    endforeach()
  endforeach()
  get_property(dir GLOBAL PROPERTY KGW_LAYER_DIR_${name})
  kgw_view_link(${view} ${dir} ${PROJECT_SOURCE_DIR}/${dir})
  foreach(m IN LISTS reach)
    get_property(mdir GLOBAL PROPERTY KGW_LAYER_DIR_${m})
    get_property(shares GLOBAL PROPERTY KGW_LAYER_SHARES_${m})
    foreach(h IN LISTS shares)
      kgw_view_link(${view} ${mdir}/${h} ${PROJECT_SOURCE_DIR}/${mdir}/${h})
    endforeach()
  endforeach()
  target_include_directories(${target} PRIVATE ${view} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Records module NAME (its folder is the current source folder) in the table of layers.
function(kgw_layer_declare name)
  cmake_parse_arguments(L "" "" "DEPS;HEADERS;INTERNAL_HEADERS;SHARES" ${ARGN})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  kgw_module_closure(unused ${L_DEPS})
  foreach(h IN LISTS L_HEADERS L_INTERNAL_HEADERS)
    get_property(owner GLOBAL PROPERTY KGW_LAYER_OWNER_${h})
    if(owner)
      message(FATAL_ERROR "kgw: ${h} is declared by both ${owner} and ${name}")
    endif()
    set_property(GLOBAL PROPERTY KGW_LAYER_OWNER_${h} ${name})
  endforeach()
  foreach(h IN LISTS L_HEADERS)
    if(NOT h MATCHES "^kgw/[^/]+\\.h$")
      message(FATAL_ERROR "kgw: public header '${h}' of ${name} is not kgw/NAME.h")
    endif()
  endforeach()
  foreach(h IN LISTS L_INTERNAL_HEADERS)
    if(NOT h MATCHES "^kgw/internal/[^/]+\\.h$")
      message(FATAL_ERROR "kgw: internal header '${h}' of ${name} is not kgw/internal/NAME.h")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KGW_LAYER_MODULES ${name})
  set_property(GLOBAL PROPERTY KGW_LAYER_DIR_${name} ${dir})
  set_property(GLOBAL PROPERTY KGW_LAYER_DEPS_${name} ${L_DEPS})
  set_property(GLOBAL PROPERTY KGW_LAYER_HEADERS_${name} ${L_HEADERS} ${L_INTERNAL_HEADERS})
  set_property(GLOBAL PROPERTY KGW_LAYER_SHARES_${name} ${L_SHARES})
  string(JOIN " " deps_text ${L_DEPS})
  string(JOIN " " public_text ${L_HEADERS})
  string(JOIN " " internal_text ${L_INTERNAL_HEADERS})
  string(JOIN " " shares_text ${L_SHARES})
  string(CONCAT entry "module ${name}\ndir ${dir}\ndeps ${deps_text}\n"
         "public ${public_text}\ninternal ${internal_text}\nshares ${shares_text}\n\n")
  set_property(GLOBAL APPEND_STRING PROPERTY KGW_LAYER_TABLE "${entry}")
endfunction()

function(kgw_add_module name)
  cmake_parse_arguments(M "" "EXPORTS" "SOURCES;DEPS;HEADERS;INTERNAL_HEADERS;SHARES" ${ARGN})
  kgw_layer_declare(${name} DEPS ${M_DEPS} HEADERS ${M_HEADERS}
                    INTERNAL_HEADERS ${M_INTERNAL_HEADERS} SHARES ${M_SHARES})
  add_library(kgw_${name} OBJECT ${M_SOURCES})
  kgw_layer_view(kgw_${name} ${name})
  target_compile_definitions(kgw_${name} PRIVATE KGW_BUILDING_LIBRARY=1)
  target_link_libraries(kgw_${name} PRIVATE kgw_warnings)
  set_property(GLOBAL APPEND PROPERTY KGW_MODULE_TARGETS kgw_${name})
  if(M_EXPORTS)
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/${M_EXPORTS})
    set_property(GLOBAL APPEND PROPERTY KGW_EXPORT_FILES ${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  endif()
endfunction()

# Writes the table of layers (every module's folder, DEPS and headers) for the layer check.
function(kgw_write_layer_table)
  get_property(table GLOBAL PROPERTY KGW_LAYER_TABLE)
  file(WRITE ${CMAKE_BINARY_DIR}/kgw_layers.txt "${table}")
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
  # The statically linked C++ runtime's own reservation is given back at unload.
  if(KGW_RUNTIME_LINK_OPTIONS)
    target_sources(kgw_url PRIVATE ${PROJECT_SOURCE_DIR}/os/kgw_static_runtime.cpp)
    target_link_libraries(kgw_url PRIVATE kgw_warnings)
  endif()

  # The same objects as a static archive: tests of operations that are not exported link it.
  add_library(kgw_static STATIC ${objects})
  target_include_directories(kgw_static PUBLIC ${PROJECT_SOURCE_DIR}/include
                                               ${PROJECT_SOURCE_DIR})
  target_link_libraries(kgw_static PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
