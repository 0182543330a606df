# The build's version. The product's version is the project's VERSION; a build between release
# tags (vX.Y.Z) is named after it with the number of commits since the last tag and the commit:
# 0.1.0 at the tag v0.1.0, 0.1.0-12-g1a2b3c4d5e twelve commits later, "-dirty" when the tree had
# changes. Without git (a source archive) the build is the project's version. Sets
# BRIDGE_BUILD_VERSION and BRIDGE_BUILD_NUMBER (the commit count, the fourth part of the Windows
# file version; at most 65535).
set(BRIDGE_BUILD_VERSION ${PROJECT_VERSION})
set(BRIDGE_BUILD_NUMBER 0)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --short=10 HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_git ERROR_QUIET)
endif()
if(GIT_FOUND AND no_git EQUAL 0)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} describe --tags
    --match "v[0-9]*" --long --abbrev=10
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_tag ERROR_QUIET)
  set(tag "")
  if(no_tag EQUAL 0 AND described MATCHES "^(v[^ ]*)-([0-9]+)-g[0-9a-f]+$")
    set(tag ${CMAKE_MATCH_1})
    set(count ${CMAKE_MATCH_2})
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-list --count HEAD
      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} status --porcelain
    --untracked-files=no OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT (tag STREQUAL "v${PROJECT_VERSION}" AND count EQUAL 0))
    set(BRIDGE_BUILD_VERSION ${PROJECT_VERSION}-${count}-g${commit})
    set(BRIDGE_BUILD_NUMBER ${count})
    if(count GREATER 65535)
      set(BRIDGE_BUILD_NUMBER 65535)
    endif()
  endif()
  if(NOT changes STREQUAL "")
    string(APPEND BRIDGE_BUILD_VERSION -dirty)
  endif()
  # A commit or a checkout configures again, so the version follows it.
  foreach(what HEAD logs/HEAD)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --path-format=absolute
      --git-path ${what} OUTPUT_VARIABLE git_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${git_file}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_file})
    endif()
  endforeach()
endif()
message(STATUS "Version ${BRIDGE_BUILD_VERSION}")
# For the release script, which names its files after the build.
file(WRITE ${CMAKE_BINARY_DIR}/build_version.txt "${BRIDGE_BUILD_VERSION}\n")
