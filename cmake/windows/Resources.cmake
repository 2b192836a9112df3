# The resources every Windows program of the build carries: the icon (drawn
# from the desktop program's SVG at build time), an application manifest and
# the version information Explorer shows.
#   ardvale_windows_resources(<target> DESCRIPTION "<text>" [GUI])
# GUI makes the target a windowed program (no console window of its own).

enable_language(RC)
find_program(ARDVALE_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ARDVALE_ICOTOOL icotool REQUIRED)

set(ARDVALE_WINDOWS_ICON ${CMAKE_BINARY_DIR}/resources/ardvale-companion.ico)
set(ardvale_icon_svg ${PROJECT_SOURCE_DIR}/src/shell/common/data/ardvale-companion.svg)
add_custom_command(
  OUTPUT ${ARDVALE_WINDOWS_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND ${CMAKE_COMMAND} -E env RSVG_CONVERT=${ARDVALE_RSVG_CONVERT} ICOTOOL=${ARDVALE_ICOTOOL}
          bash ${CMAKE_CURRENT_LIST_DIR}/make-icon.sh ${ardvale_icon_svg} ${ARDVALE_WINDOWS_ICON}
  DEPENDS ${ardvale_icon_svg} ${CMAKE_CURRENT_LIST_DIR}/make-icon.sh
  COMMENT "Drawing the program's icon"
  VERBATIM)

# The installer's finish-page picture, from the same drawing.
# Debian names ImageMagick's own program so; a plain "convert" may be another.
find_program(ARDVALE_CONVERT NAMES convert-im6.q16 convert REQUIRED)
set(ARDVALE_INSTALLER_PICTURE ${CMAKE_BINARY_DIR}/resources/installer-picture.bmp)
add_custom_command(
  OUTPUT ${ARDVALE_INSTALLER_PICTURE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND ${CMAKE_COMMAND} -E env RSVG_CONVERT=${ARDVALE_RSVG_CONVERT} CONVERT=${ARDVALE_CONVERT}
          bash ${CMAKE_CURRENT_LIST_DIR}/make-installer-picture.sh ${ardvale_icon_svg}
          ${ARDVALE_INSTALLER_PICTURE}
  DEPENDS ${ardvale_icon_svg} ${CMAKE_CURRENT_LIST_DIR}/make-installer-picture.sh
  COMMENT "Drawing the installer's picture"
  VERBATIM)
add_custom_target(ardvale_windows_icon DEPENDS ${ARDVALE_WINDOWS_ICON} ${ARDVALE_INSTALLER_PICTURE})

set(ARDVALE_WINDOWS_RESOURCE_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

function(ardvale_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GUI" "DESCRIPTION" "")
  if(NOT arg_DESCRIPTION)
    message(FATAL_ERROR "ardvale_windows_resources(${target}): DESCRIPTION is required")
  endif()
  get_target_property(resource_name ${target} OUTPUT_NAME)
  if(NOT resource_name)
    set(resource_name ${target})
  endif()
  set(resource_version4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  string(REPLACE "." "," resource_version_commas "${resource_version4}")
  # The description as a quoted resource string and as XML text.
  string(REPLACE "\"" "\"\"" resource_description_rc "${arg_DESCRIPTION}")
  set(resource_description_xml "${arg_DESCRIPTION}")
  foreach(pair "&;&amp;" "<;&lt;" ">;&gt;")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "${from}" "${to}" resource_description_xml "${resource_description_xml}")
  endforeach()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(resource_manifest ${dir}/${resource_name}.manifest)
  configure_file(${ARDVALE_WINDOWS_RESOURCE_TEMPLATES}/program.manifest.in ${resource_manifest} @ONLY)
  configure_file(${ARDVALE_WINDOWS_RESOURCE_TEMPLATES}/program.rc.in ${dir}/${resource_name}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${resource_name}.rc)
  set_source_files_properties(${dir}/${resource_name}.rc TARGET_DIRECTORY ${target} PROPERTIES
                              OBJECT_DEPENDS "${ARDVALE_WINDOWS_ICON};${resource_manifest}")
  add_dependencies(${target} ardvale_windows_icon)
  if(arg_GUI)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endfunction()
