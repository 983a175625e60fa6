# Installation as a desktop program, and a Debian package through CPack.
include(GNUInstallDirs)

install(TARGETS tavrelo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Shell completion of the command-line tool, where bash-completion and zsh look.
install(FILES ${CMAKE_SOURCE_DIR}/data/completions/tavrelo-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavrelo-cli)
install(FILES ${CMAKE_SOURCE_DIR}/data/completions/_tavrelo-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
# Its man page, made from its --help so the two always agree.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/tavrelo-cli.1
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${HELP2MAN} --no-info --section 1
                             --name "make animated GIFs from pictures and videos"
                             --output ${CMAKE_BINARY_DIR}/man/tavrelo-cli.1 $<TARGET_FILE:tavrelo-cli>
                     DEPENDS tavrelo-cli
                     COMMENT "Writing the man page of tavrelo-cli")
  add_custom_target(tavrelo_cli_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/tavrelo-cli.1)
  install(FILES ${CMAKE_BINARY_DIR}/man/tavrelo-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: tavrelo-cli gets no man page (scripts/setup.sh installs it)")
endif()
if(TAVRELO_GUI)
  install(TARGETS tavrelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/data/io.github.tavrelo.Tavrelo.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/io.github.tavrelo.Tavrelo.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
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
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Tavrelo developers <tavrelo@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn pictures and video clips into one animated GIF")
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrelo makes an animated GIF from a sequence of pictures and video frames, in a window\n or from the command line (tavrelo-cli).")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The platform plugins (xcb, offscreen) are a package of their own in Debian.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_STRIP_FILES ON)
include(CPack)
