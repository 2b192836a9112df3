# Writes the script INPUT into the C++ header OUTPUT as the constant NAME (a
# raw string in namespace ardvale::shell), so that the program and the
# script's own tests read one file.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_script.cmake
cmake_minimum_required(VERSION 3.25)

file(READ ${INPUT} text)
if(text MATCHES "\\)js\"")
  message(FATAL_ERROR "${INPUT} holds )js\", which would end the raw string early")
endif()
get_filename_component(source ${INPUT} NAME)
file(WRITE ${OUTPUT}
     "// Generated from ${source} by embed_script.cmake.\n#pragma once\n\n"
     "namespace ardvale::shell {\n\ninline constexpr char ${NAME}[] = R\"js(${text})js\";\n\n"
     "}  // namespace ardvale::shell\n")
