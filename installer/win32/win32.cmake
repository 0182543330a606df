# The settings program on Windows: native windows over installer_core, one .exe carrying the
# service, the mark icon and the installation guide as RCDATA resources. Included from
# installer/CMakeLists.txt, so paths are relative to installer/.

add_library(installer_win32 STATIC
  win32/grid_window.cpp
  win32/dialogs.cpp
  win32/payload_unpack.cpp
  win32/toolkit.cpp
  program.cpp
)
# The wide (UTF-16) forms of the Windows API throughout.
target_compile_definitions(installer_win32 PUBLIC UNICODE _UNICODE)
target_link_libraries(installer_win32 PUBLIC installer_core
  comctl32 ole32 shell32 uuid gdi32 user32 advapi32)

# A release names a program that signs a Windows program in place (tools/sign-exe): the service
# is signed as it goes into the payload, the settings program once it is linked.
set(BRIDGE_SIGN_COMMAND "" CACHE FILEPATH "Program that signs a Windows program in place")
set(sign_service "")
if(BRIDGE_SIGN_COMMAND)
  set(sign_service COMMAND ${BRIDGE_SIGN_COMMAND} ${CMAKE_CURRENT_BINARY_DIR}/payload/tsly-jianying-bridge.exe)
endif()

# The payload: the service program without its debugging symbols.
set(PAYLOAD_SERVICE ${CMAKE_CURRENT_BINARY_DIR}/payload/tsly-jianying-bridge.exe)
add_custom_command(OUTPUT ${PAYLOAD_SERVICE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/payload
  COMMAND ${CMAKE_STRIP} -o ${PAYLOAD_SERVICE} $<TARGET_FILE:tsly-jianying-bridge>
  ${sign_service}
  DEPENDS tsly-jianying-bridge
  COMMENT "Preparing the service program for the installer payload"
  VERBATIM)
set(PAYLOAD_ICON ${CMAKE_SOURCE_DIR}/assets/tessaly-mark.ico)
set(PAYLOAD_GUIDE ${CMAKE_SOURCE_DIR}/assets/JIANYING_BRIDGE_INSTALL.pdf)
include(${PROJECT_SOURCE_DIR}/cmake/version_info.cmake)
set(BRIDGE_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
version_info_rc(${CMAKE_CURRENT_BINARY_DIR}/version_info.rc TSLY-Jianying-Bridge-Settings
  "TSLY Jianying Bridge Settings")
configure_file(win32/app.manifest ${CMAKE_CURRENT_BINARY_DIR}/app.manifest @ONLY)

# program.rc with the payload (the shipped program, and the headless install used by tests);
# program_plain.rc without it (the screenshots, which install nothing).
set(PAYLOAD_RESOURCES "PAYLOAD_SERVICE_ID RCDATA \"${PAYLOAD_SERVICE}\"
PAYLOAD_ICON_ID RCDATA \"${PAYLOAD_ICON}\"
PAYLOAD_GUIDE_ID RCDATA \"${PAYLOAD_GUIDE}\"")
configure_file(win32/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/program.rc @ONLY)
set(PAYLOAD_RESOURCES "")
configure_file(win32/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/program_plain.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/program.rc PROPERTIES OBJECT_DEPENDS
  "${PAYLOAD_SERVICE};${PAYLOAD_ICON};${PAYLOAD_GUIDE};${CMAKE_CURRENT_BINARY_DIR}/app.manifest;${CMAKE_CURRENT_BINARY_DIR}/version_info.rc")
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/program_plain.rc PROPERTIES
  OBJECT_DEPENDS "${PAYLOAD_ICON};${CMAKE_CURRENT_BINARY_DIR}/app.manifest;${CMAKE_CURRENT_BINARY_DIR}/version_info.rc")

add_executable(TSLY-Jianying-Bridge-Settings WIN32 main.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/program.rc)
target_link_libraries(TSLY-Jianying-Bridge-Settings PRIVATE installer_win32)
# The shipped file without debugging symbols.
target_link_options(TSLY-Jianying-Bridge-Settings PRIVATE -s)
if(BRIDGE_SIGN_COMMAND)
  add_custom_command(TARGET TSLY-Jianying-Bridge-Settings POST_BUILD
    COMMAND ${BRIDGE_SIGN_COMMAND} $<TARGET_FILE:TSLY-Jianying-Bridge-Settings> VERBATIM)
endif()

# Not shipped: the install without a window, and the window pictures.
add_executable(installer-headless headless_main.cpp ${CMAKE_CURRENT_BINARY_DIR}/program.rc)
target_link_libraries(installer-headless PRIVATE installer_win32)

add_executable(installer-screenshots win32/screenshots_main.cpp win32/png.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/program_plain.rc)
target_link_libraries(installer-screenshots PRIVATE installer_win32)
