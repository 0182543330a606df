# The Windows build's tests under Wine: one Wine prefix and server for the whole run (made and
# started before the first test, stopped after the last), and the end-to-end suites of the Linux
# build run against the Windows service.
set(BRIDGE_WINE_RUN ${CMAKE_SOURCE_DIR}/tools/wine-run)
add_test(NAME wine_prepare COMMAND ${BRIDGE_WINE_RUN} --prepare)
set_tests_properties(wine_prepare PROPERTIES FIXTURES_SETUP wine)
add_test(NAME wine_shutdown COMMAND ${BRIDGE_WINE_RUN} --shutdown)
set_tests_properties(wine_shutdown PROPERTIES FIXTURES_CLEANUP wine)

# The Linux build's end-to-end test program (./dev test --windows builds it first).
set(BRIDGE_HOST_E2E_TESTS "" CACHE FILEPATH "the Linux build's e2e_tests program")
if(BRIDGE_HOST_E2E_TESTS)
  # The suites written for both programs; the others check Linux forms and signals.
  add_test(NAME wine_e2e COMMAND ${BRIDGE_HOST_E2E_TESTS}
    --gtest_filter=PlatformE2E.*:TransferE2E.*:ControlE2E.*:ExportE2E.AnExportStillOpenForWriting*)
  set_tests_properties(wine_e2e PROPERTIES
    FIXTURES_REQUIRED wine
    ENVIRONMENT "BRIDGE_UNDER_TEST=$<TARGET_FILE:tsly-jianying-bridge>;BRIDGE_LAUNCHER=${BRIDGE_WINE_RUN};BRIDGE_PAUSED_WRITER=$<TARGET_FILE:paused_writer>;WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix"
    TIMEOUT 1500)
endif()
