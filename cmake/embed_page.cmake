# Builds the page with its own npm scripts into OUT_DIR/page and compiles it
# into a source the desktop program links in: a GResource C source
# (OUTPUT_C) on Linux, a C++ table of embedded files (OUTPUT_CPP) on Windows.
# Run as: cmake -DFRONTEND=... -DOUT_DIR=... [-DNODE_HINT=...] [-DPLATFORM=windows]
#              (-DOUTPUT_C=... -DCOMPILE_RESOURCES=... | -DOUTPUT_CPP=...) -P embed_page.cmake
cmake_minimum_required(VERSION 3.25)

# The page's tools need Node.js ^20.19 or >=22.12. The project's own Node
# (NODE_HINT, which scripts/setup.sh fills where the system's is older) comes
# before the system's, and runs npm and every tool it starts.
set(node_needed "the page's build needs Node.js 20.19 or newer (on 22, 22.12 or newer) and npm")
set(node_fix "bash scripts/setup.sh installs both (a Node of its own into build/node where the system's is older)")
find_program(NODE node HINTS ${NODE_HINT} NO_CACHE)
if(NOT NODE)
  message(FATAL_ERROR "page build: ${node_needed}; no node was found.\n${node_fix}.")
endif()
execute_process(COMMAND ${NODE} --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
string(REGEX REPLACE "^v" "" node_version "${node_version}")
if(NOT status EQUAL 0 OR NOT node_version MATCHES "^[0-9]+\\.[0-9]+"
   OR node_version VERSION_LESS 20.19
   OR (node_version VERSION_GREATER_EQUAL 21 AND node_version VERSION_LESS 22.12))
  message(FATAL_ERROR "page build: ${node_needed}; ${NODE} is ${node_version}.\n${node_fix}.")
endif()
find_program(NPM npm HINTS ${NODE_HINT} NO_CACHE)
find_program(NPX npx HINTS ${NODE_HINT} NO_CACHE)
if(NOT NPM OR NOT NPX)
  message(FATAL_ERROR "page build: ${node_needed}; npm was not found.\n${node_fix}.")
endif()
get_filename_component(node_dir ${NODE} DIRECTORY)
set(node_env PATH=${node_dir}:$ENV{PATH})
# A Node from the npm registry knows only its built-in certificate
# authorities; the system's are the ones its packages are fetched through.
if(NOT DEFINED ENV{NODE_EXTRA_CA_CERTS} AND EXISTS /etc/ssl/certs/ca-certificates.crt)
  list(APPEND node_env NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
endif()

function(run_step what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${node_env} ${ARGN} WORKING_DIRECTORY ${FRONTEND}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "page build: ${what} failed (${status})")
  endif()
endfunction()

# The page's dependencies are installed once; a clean clone has none.
if(NOT EXISTS ${FRONTEND}/node_modules/.package-lock.json)
  run_step("npm ci" ${NPM} ci --no-audit --no-fund)
endif()
set(page ${OUT_DIR}/page)
if(NOT PLATFORM)
  set(PLATFORM linux)
endif()
run_step("vite build" VITE_ARDVALE_PLATFORM=${PLATFORM} ${NPX} vite build --outDir ${page} --emptyOutDir --logLevel warn)

file(GLOB_RECURSE files RELATIVE ${page} ${page}/*)
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "page build: no index.html in ${page}")
endif()
if(OUTPUT_CPP)
  # Each file as a byte array, and the table that names them.
  set(cpp "// Generated from the built page by embed_page.cmake.\n#include \"shell/common/page_files.h\"\n\nnamespace ardvale::shell {\nnamespace {\n")
  set(table "")
  set(index 0)
  foreach(file IN LISTS files)
    file(READ ${page}/${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND cpp "constexpr std::uint8_t file${index}[] = {${bytes}};\n")
    string(APPEND table "    {\"${file}\", file${index}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND cpp "const embeddedFile files[] = {\n${table}};\n}  // namespace\n\n"
         "std::span<const embeddedFile> embeddedPageFiles() { return files; }\n\n"
         "}  // namespace ardvale::shell\n")
  file(WRITE ${OUTPUT_CPP}.new "${cpp}")
  file(COPY_FILE ${OUTPUT_CPP}.new ${OUTPUT_CPP} ONLY_IF_DIFFERENT)
  return()
endif()

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/ardvale/page\">\n")
foreach(file IN LISTS files)
  string(APPEND xml "    <file>${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT_DIR}/page.gresource.xml "${xml}")

execute_process(COMMAND ${COMPILE_RESOURCES} --sourcedir=${page} --generate-source
                        --c-name ardvale_page --manual-register --target=${OUTPUT_C} ${OUT_DIR}/page.gresource.xml
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "page build: glib-compile-resources failed (${status})")
endif()
