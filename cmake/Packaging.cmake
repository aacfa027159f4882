# Installation and the Debian package.
#
#   cmake --install build --prefix /opt/wpk     # or DESTDIR=... cmake --install build
#   (cd build && cpack -G DEB)                  # wpk-realtime-transcription_<version>_<arch>.deb
#
# Installs the window, the offline engine and the headless transcriber into
# <prefix>/bin (the window and the transcriber find the engine beside
# themselves), a desktop entry and a scalable icon.  Nothing else of the
# build (tests, benchmarks, static libraries) is installed.
include(GNUInstallDirs)

set(wpk_installed_programs "")
foreach(program wpkOpenAI_RealTime wpk_offline_engine wpk_transcriber)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND wpk_installed_programs ${program})
  else()
    message(STATUS "Packaging: ${program} is not built and will not be installed")
  endif()
endforeach()

if(TARGET wpkOpenAI_RealTime)
  # The desktop entry names the window by its full installed path, which is
  # only known at install time (cpack installs under /usr, a user under any
  # --prefix).  A path with characters that would need quoting in a desktop
  # entry falls back to the bare name, found through PATH.
  # (Each destination gets its own copy, so that installs may run side by side.)
  set(wpk_desktop_in ${CMAKE_SOURCE_DIR}/packaging/wpkOpenAI_RealTime.desktop.in)
  install(CODE "
    set(WPK_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/wpkOpenAI_RealTime\")
    if(NOT WPK_DESKTOP_EXEC MATCHES \"^[A-Za-z0-9/._+-]+$\")
      set(WPK_DESKTOP_EXEC wpkOpenAI_RealTime)
    endif()
    string(MD5 wpk_stage \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
    set(wpk_stage \"${CMAKE_BINARY_DIR}/packaging/install-\${wpk_stage}\")
    configure_file(\"${wpk_desktop_in}\" \"\${wpk_stage}/wpkOpenAI_RealTime.desktop\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
         TYPE FILE FILES \"\${wpk_stage}/wpkOpenAI_RealTime.desktop\")
    file(REMOVE_RECURSE \"\${wpk_stage}\")
  ")
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/wpkOpenAI_RealTime.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# ---- the Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wpk-realtime-transcription)
set(CPACK_PACKAGE_VENDOR "Norvane Software")
set(CPACK_PACKAGE_CONTACT "Norvane Software <support@norvane.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live speech transcription with OpenAI or Azure OpenAI")
set(CPACK_PACKAGE_DESCRIPTION
    "A window that records the microphone and shows the running transcript from the "
    "realtime transcription service of OpenAI or Azure OpenAI, a headless transcriber "
    "with the same components, and an offline engine that answers the same protocol "
    "on 127.0.0.1 with local speech recognition (PocketSphinx).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://norvane.invalid/wpk")
# The engine's speech model is data, not a library: no tool finds it.
set(wpk_data_depends "pocketsphinx-en-us")
find_program(WPK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(WPK_DPKG_SHLIBDEPS)
  # Library packages and their versions from what the programs link.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${wpk_data_depends}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libstdc++6, libqt6core6, libqt6gui6, libqt6widgets6, libportaudio2, libssl3, "
      "zlib1g, libpocketsphinx3, libspeexdsp1, ${wpk_data_depends}")
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DEPENDS ${CPACK_DEBIAN_PACKAGE_DEPENDS})
endif()
include(CPack)

# ---- the check of both
if(WPK_BUILD_TESTS)
  add_test(NAME packaging.install
           COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${wpk_installed_programs})
  set_tests_properties(packaging.install PROPERTIES TIMEOUT 300 LABELS packaging)
endif()
