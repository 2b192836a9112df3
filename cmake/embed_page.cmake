# Builds the page with its own npm scripts into OUT_DIR/page and compiles it
# into a GResource C source (OUTPUT_C) that the desktop program links in.
# Run as: cmake -DFRONTEND=... -DOUT_DIR=... -DOUTPUT_C=... -DNPM=... -DNPX=...
#              -DCOMPILE_RESOURCES=... -P embed_page.cmake
cmake_minimum_required(VERSION 3.25)

function(run_step what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "page build: ${what} failed (${status})")
  endif()
endfunction()

# The page's dependencies are installed once; a clean clone has none.
if(NOT EXISTS ${FRONTEND}/node_modules/.package-lock.json)
  run_step("npm ci" ${NPM} ci --no-audit --no-fund)
endif()
set(page ${OUT_DIR}/page)
run_step("vite build" ${NPX} vite build --outDir ${page} --emptyOutDir --logLevel warn)

file(GLOB_RECURSE files RELATIVE ${page} ${page}/*)
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "page build: no index.html in ${page}")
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
