# The Debian package of the Linux programs, made by CPack from the install
# rules: `cpack --config CPackConfig.cmake` in the build folder (see
# scripts/package.sh) writes ardvale-companion_<version>_amd64.deb.

# The documents Debian's policy asks of every package.
set(doc_dir share/doc/ardvale-companion)
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n < '${PROJECT_SOURCE_DIR}/packaging/debian/changelog' > '${changelog_gz}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
set(man_pages)
foreach(program ardvale-companion ardvale-cli)
  set(page ${PROJECT_BINARY_DIR}/packaging/${program}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9n < '${PROJECT_SOURCE_DIR}/packaging/man/${program}.1' > '${page}'"
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${program}.1
    VERBATIM)
  list(APPEND man_pages ${page})
endforeach()
add_custom_target(package_documents ALL DEPENDS ${changelog_gz} ${man_pages})
install(FILES packaging/debian/copyright ${changelog_gz} DESTINATION ${doc_dir})
install(FILES ${man_pages} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ardvale-companion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ardvale <support@ardvale.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "feeds the Ardvale market-price service while you play")
set(CPACK_PACKAGE_DESCRIPTION
    "Ardvale Companion runs beside the game and listens, read-only, to the
game's own network traffic. It picks out the market listings the game
server sends when you open a market and delivers them to the Ardvale
account linked to this computer. It never sends or alters a packet and
never reads the game's memory.

The package holds the desktop program (window, first-run guide and
notification-area icon) and ardvale-cli, its headless counterpart. Both
are given the capabilities cap_net_raw and cap_net_admin on install, so
that every user of this computer can capture with them.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ardvale.example")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Library packages from the programs' own links; setcap for the install
# script; the SVG loader that draws the window's icon.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "librsvg2-common")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
