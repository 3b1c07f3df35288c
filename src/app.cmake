# The app: its state beside the screens, the three QML modules (one flat folder each) and the
# executable.

# Theme, navigation, the pairing view models, opening files for the screens.
add_library(vantrel_app_state STATIC
  app/state/theme.h app/state/theme.cpp app/state/navigation_service.h app/state/navigation_service.cpp
  app/state/pairing_models.h app/state/pairing_models.cpp app/state/open_file.h app/state/open_file.cpp)
target_link_libraries(vantrel_app_state PUBLIC vantrel_front vantrel_platform_gui Qt6::Gui)

add_subdirectory(app/widgets)
add_subdirectory(app/screens)
add_subdirectory(app/nearby)

# The start-up shared by the executable and the test tooling that runs the real QML.
add_library(vantrel_app STATIC app/state/app_shell.cpp app/state/app_shell.h)
target_include_directories(vantrel_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vantrel_app PUBLIC vantrel_app_state vantrel_screensplugin vantrel_widgetsplugin vantrel_nearbyplugin
  Qt6::Quick Qt6::QuickControls2 Qt6::Multimedia)

qt_add_executable(vantrel main.cpp)
target_link_libraries(vantrel PRIVATE vantrel_app)

# The window's own icon; the installed desktop entry names the themed one.
qt_add_resources(vantrel_app app_icons PREFIX / BASE ${CMAKE_SOURCE_DIR}
  FILES ${CMAKE_SOURCE_DIR}/assets/icons/vantrel-32.png ${CMAKE_SOURCE_DIR}/assets/icons/vantrel-64.png
    ${CMAKE_SOURCE_DIR}/assets/icons/vantrel-256.png)

install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
