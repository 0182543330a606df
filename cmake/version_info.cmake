# version_info_rc(OUTPUT NAME DESCRIPTION): writes OUTPUT, the version resource of the Windows
# program NAME, for a program's .rc to #include. The numeric version is the project's with the
# build number (commits since the last release tag) as its fourth part.
function(version_info_rc output name description)
  set(VI_NAME ${name})
  set(VI_DESCRIPTION ${description})
  set(VI_COMMAS
    ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${BRIDGE_BUILD_NUMBER})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_info.rc.in ${output} @ONLY)
endfunction()
