# Installs VISTREL as a desktop application: `cmake --install build [--prefix P]`, DESTDIR
# honoured. The desktop entry and the icon are named after the application id, which is also the
# window's WM_CLASS: that is how docks match the running window to its entry and icon.

include(GNUInstallDirs)

set(VISTREL_APP_ID com.vistrel.desktop)
set(VISTREL_ICON_SIZES 16 24 32 48 64 128 256 512)

install(TARGETS vistrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helper is started by the app, never by the user, so it stays off the PATH.
install(TARGETS vistrel-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vistrel)

install(FILES ${PROJECT_SOURCE_DIR}/desktop/${VISTREL_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/${VISTREL_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${VISTREL_ICON_SIZES})
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/${size}x${size}/${VISTREL_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

if(VISTREL_TESTS)
  add_test(NAME install COMMAND ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
    ${PROJECT_SOURCE_DIR} ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DATADIR} ${CMAKE_INSTALL_LIBEXECDIR}/vistrel/vistrel-helper)
  set_tests_properties(install PROPERTIES LABELS install)
endif()
