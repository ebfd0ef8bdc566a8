# The secret store against a real Secret Service (gnome-keyring) in a private
# session bus; run-with-keyring.sh sets up each situation. Included from
# tests/CMakeLists.txt.
add_executable(test_secrets_keyring ${CMAKE_CURRENT_LIST_DIR}/test_secrets_keyring.cpp)
target_link_libraries(test_secrets_keyring PRIVATE jestrel_test_support jestrel_options GTest::gtest_main
  PkgConfig::LIBSECRET)

# Each mode of run-with-keyring.sh runs the test suite written for it.
set(_keyring_modes unlocked no-daemon missing locked frozen mute-bus)
set(_keyring_suites UnlockedKeyring NoKeyringDaemon MissingCollection LockedCollection FrozenDaemon MuteBus)
foreach(_mode _suite IN ZIP_LISTS _keyring_modes _keyring_suites)
  add_test(NAME secrets_keyring_${_mode}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run-with-keyring.sh ${_mode}
            $<TARGET_FILE:test_secrets_keyring> --gtest_filter=${_suite}.*)
  set_tests_properties(secrets_keyring_${_mode} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()

# A keyring locked and unlocked between runs of the real program: changes made
# while it was locked must be what is read once it is back.
add_test(NAME secrets_keyring_relocked
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run-with-keyring.sh unlocked
          $<TARGET_FILE:test_secrets_keyring> --gtest_filter=KeyringLockedBetweenRuns.*)
set_tests_properties(secrets_keyring_relocked PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "JESTREL_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
