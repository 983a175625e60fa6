# SPDX-License-Identifier: GPL-3.0-or-later
# Installation as a desktop program, and a Debian package through CPack
# (scripts/package.sh builds it with Debian's build flags).
include(GNUInstallDirs)

set(_gen ${CMAKE_BINARY_DIR}/generated)
find_program(GZIP gzip REQUIRED)

# A gzipped copy of a file made at build time; -n keeps names and times out of
# it, so the same input always gives the same bytes.
function(tavrelo_gzip out in)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${GZIP} -9nc ${in} > ${out}
                     DEPENDS ${in} VERBATIM)
endfunction()

install(TARGETS tavrelo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page of tavrelo-cli and its bash and zsh completion, written from the
# option table at build time so that they follow the options.
add_executable(write_cli_docs ${CMAKE_SOURCE_DIR}/tools/write_cli_docs.cpp)
target_link_libraries(write_cli_docs PRIVATE tavrelo_cli)
set(_cli_docs ${_gen}/tavrelo-cli.1 ${_gen}/_tavrelo-cli ${_gen}/tavrelo-cli.bash)
add_custom_command(OUTPUT ${_cli_docs}
                   COMMAND write_cli_docs ${_gen}
                   DEPENDS write_cli_docs
                   COMMENT "Writing the man page and shell completions of tavrelo-cli")
# The window's man page is written by hand; the version and date come from here.
configure_file(${CMAKE_SOURCE_DIR}/data/man/tavrelo.1.in ${_gen}/tavrelo.1 @ONLY)
tavrelo_gzip(${_gen}/tavrelo-cli.1.gz ${_gen}/tavrelo-cli.1)
tavrelo_gzip(${_gen}/tavrelo.1.gz ${_gen}/tavrelo.1)
# The release date as a change log writes it ("Sun, 13 Dec 2026 00:00:00 +0000").
execute_process(COMMAND date -u -R -d ${TAVRELO_RELEASE_DATE} OUTPUT_VARIABLE TAVRELO_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The package's change log, in Debian's format (a package without a Debian
# revision keeps it as changelog.gz).
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${_gen}/changelog @ONLY)
tavrelo_gzip(${_gen}/changelog.gz ${_gen}/changelog)
add_custom_target(tavrelo_docs ALL DEPENDS ${_cli_docs} ${_gen}/tavrelo-cli.1.gz ${_gen}/tavrelo.1.gz
                                           ${_gen}/changelog.gz)

install(FILES ${_gen}/tavrelo-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tavrelo-cli)
# zsh looks in share/zsh/site-functions under its own prefix and under
# /usr/local; Debian's zsh reads the completions of packages (prefix /usr) from
# share/zsh/vendor-completions instead. The prefix is known only at install
# time (cpack installs under /usr), so the choice is made then.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" AND EXISTS \"/etc/debian_version\")
    set(_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  else()
    set(_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL \"${_gen}/_tavrelo-cli\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${_zsh_dir}\")
")
install(FILES ${_gen}/tavrelo-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TAVRELO_GUI)
  install(TARGETS tavrelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${_gen}/tavrelo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/data/io.github.tavrelo.Tavrelo.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${CMAKE_SOURCE_DIR}/data/io.github.tavrelo.Tavrelo.metainfo.xml.in
                 ${_gen}/io.github.tavrelo.Tavrelo.metainfo.xml @ONLY)
  install(FILES ${_gen}/io.github.tavrelo.Tavrelo.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # The icon at the usual sizes, drawn by the window's own icon code.
  add_executable(write_icons ${CMAKE_SOURCE_DIR}/tools/write_icons.cpp)
  target_link_libraries(write_icons PRIVATE tavrelo_app)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/icons/256x256/apps/tavrelo.png
                     COMMAND write_icons ${CMAKE_BINARY_DIR}/icons
                     DEPENDS write_icons
                     COMMENT "Drawing the program icon")
  add_custom_target(tavrelo_icons ALL DEPENDS ${CMAKE_BINARY_DIR}/icons/256x256/apps/tavrelo.png)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  # docs/screenshot.png, made on request: cmake --build build --target window_screenshot
  add_executable(window_screenshot EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/window_screenshot.cpp)
  target_link_libraries(window_screenshot PRIVATE tavrelo_app)
  # docs/crop_preview.png and docs/caption_dialog.png, on a display (xvfb-run):
  # cmake --build build --target edit_screenshot
  add_executable(edit_screenshot EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/edit_screenshot.cpp)
  target_link_libraries(edit_screenshot PRIVATE tavrelo_app Qt6::Test)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Tavrelo developers <tavrelo@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 columns: dpkg shows them as they stand.
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrelo makes an animated GIF from a sequence of pictures and video frames.
Add pictures of many formats (BMP, GIF, JPEG, PNG, TIFF, PCX, TGA, PNM, ICO,
JPEG 2000, WMF/EMF) and video clips, reorder the frames, give them delays,
play the animation and create the GIF.

The command-line tool tavrelo-cli does the same from scripts, and tells
what files hold, converts pictures and writes the frames of a file as PNG.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The platform plugins (xcb, offscreen) are a package of their own in Debian.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
include(CPack)
