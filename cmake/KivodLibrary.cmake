# Every library and test sees one include root, the repository, plus the
# build tree's generated/ for code made at build time: an include line
# names the folder its header lives in ("store/datamanager.h").
set(KIVOD_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# kivod_library(NAME <target> [LINKS <libs...>] [EXCLUDE <files...>])
# A static library of the sources in the calling folder and its sub-folders:
# inside a library, folders name its jobs (common/log/, serversync/fileserver/)
# and stay one library. A folder without sources yet defines no target.
function(kivod_library name)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${KIVOD_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
endfunction()

# kivod_thrift_library(NAME <target> IDL <file.thrift> SERVICES <names...>
#                      [PATCH <script.cmake>] [SOURCES <files...>])
# A static library of the C++ that the Thrift compiler generates from IDL,
# written at build time into generated/<folder>/ (nothing generated is
# committed). PATCH runs once after generation, with GEN_DIR (the output
# folder), IDL_NAME and SERVICES (the service names) defined.
function(kivod_thrift_library name)
  cmake_parse_arguments(ARG "" "IDL;PATCH" "SERVICES;SOURCES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${KIVOD_GENERATED_DIR}/${folder})
  get_filename_component(idl_name ${ARG_IDL} NAME_WE)
  get_filename_component(idl ${ARG_IDL} ABSOLUTE)
  # A file without structs or enums gets a _types header only.
  file(STRINGS ${idl} type_lines REGEX "^[ \t]*(struct|enum|exception|union)[ \t]")
  set(gen_headers ${out}/${idl_name}_types.h)
  set(gen_sources)
  if(type_lines)
    list(APPEND gen_sources ${out}/${idl_name}_types.cpp)
  endif()
  foreach(service ${ARG_SERVICES})
    list(APPEND gen_sources ${out}/${service}.cpp)
    list(APPEND gen_headers ${out}/${service}.h)
  endforeach()
  set(patch_commands)
  set(patch_depends)
  if(ARG_PATCH)
    get_filename_component(patch ${ARG_PATCH} ABSOLUTE)
    string(REPLACE ";" "," services "${ARG_SERVICES}")
    set(patch_commands COMMAND ${CMAKE_COMMAND} -DGEN_DIR=${out} -DIDL_NAME=${idl_name} -DSERVICES=${services} -P ${patch})
    set(patch_depends ${patch})
  endif()
  add_custom_command(
    OUTPUT ${gen_sources} ${gen_headers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${THRIFT_COMPILER} --gen cpp:moveable_types,no_skeleton -out ${out} ${idl}
    ${patch_commands}
    DEPENDS ${idl} ${patch_depends}
    COMMENT "Generating C++ from ${folder}/${idl_name}.thrift"
    VERBATIM)
  add_library(${name} STATIC ${gen_sources} ${gen_headers} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${KIVOD_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC PkgConfig::THRIFT Threads::Threads)
  # The generated code is not ours to warn about.
  set_source_files_properties(${gen_sources} ${gen_headers} PROPERTIES COMPILE_OPTIONS "-w" SKIP_AUTOGEN ON)
endfunction()
