# What the Windows build takes from the build machine instead of find_package: the header-only
# libraries (Boost.Beast/Asio, nlohmann-json, CLI11) and GoogleTest built from Debian's sources.
#
# /usr/include itself must never be on the cross compiler's search path (its C library headers
# are Linux's), so each library's header folder is linked into a folder of its own in the build
# tree and only that folder is added, as a system include folder.
set(BRIDGE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${BRIDGE_HOST_HEADERS})
foreach(dir boost nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run ./dev setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${BRIDGE_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

# GCC 12's string code gives false -Wrestrict alarms when built for Windows.
add_compile_options(-Wno-restrict)

add_library(bridge_host_headers INTERFACE)
target_include_directories(bridge_host_headers SYSTEM INTERFACE ${BRIDGE_HOST_HEADERS})
# Asio on Windows: Windows 10 APIs, and the socket libraries it calls.
target_compile_definitions(bridge_host_headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(bridge_host_headers INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json ALIAS bridge_host_headers)
add_library(Boost::headers ALIAS bridge_host_headers)

# GoogleTest and GoogleMock from /usr/src/googletest, compiled with the cross compiler.
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
