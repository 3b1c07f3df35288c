# The app: the executable and the two QML modules (one flat folder each) it loads.
add_subdirectory(widgets)
add_subdirectory(screens)
add_subdirectory(nearby)

# The start-up shared by the executable and the test tooling that runs the real QML.
add_library(vantrel_app STATIC app/app_shell.cpp app/app_shell.h)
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
