# What a desktop needs to list and start the installed app: the desktop entry, the AppStream
# description for software centres, and the icon in the hicolor theme's sizes. One id names
# all three, so the desktop can tie the running window to its entry and icon.
set(VANTREL_APP_ID com.zephyrin.vantrel)
set(VANTREL_ICON_SIZES 16 22 24 32 48 64 128 256 512)

install(FILES ${CMAKE_SOURCE_DIR}/assets/desktop/${VANTREL_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${CMAKE_SOURCE_DIR}/assets/desktop/${VANTREL_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/${VANTREL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${VANTREL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

foreach(size ${VANTREL_ICON_SIZES})
  install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/vantrel-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${VANTREL_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/${VANTREL_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual pages, compressed without a time stamp as Debian wants them.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
foreach(page vantrel.1 vantrel-cli.1)
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/doc/man/${page} OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/man/vantrel.1
  ${CMAKE_SOURCE_DIR}/doc/man/vantrel-cli.1)
