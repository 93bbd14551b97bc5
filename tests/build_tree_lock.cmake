# Read by ctest with the tests of this folder, after the cases e2e_tests lists (tests/CMakeLists.txt
# adds it): the case that runs the documented `make artifact`, `make swu` and `make raucb` lines
# builds modem-flasher-ota in the tree of the executables under test when it is not up to date (the
# Makefile's ota-checker), so it holds the tree's build lock, as the boundary cases do. It stops
# ctest when e2e_tests no longer has that case, so that a renamed case cannot run unlocked.
if(NOT DEFINED e2e_tests_TESTS)
  return() # e2e_tests is not built: its stand-in test fails
endif()
set(documented_make_lines OtaPackers.DocumentedMakeLinesRun)
list(FIND e2e_tests_TESTS "${documented_make_lines}" at) # ctest reads this without policies: no IN_LIST
if(at EQUAL -1)
  message(FATAL_ERROR "tests/build_tree_lock.cmake names ${documented_make_lines}, which e2e_tests does "
                      "not have: give its new name there.")
endif()
set_tests_properties(${documented_make_lines} PROPERTIES RESOURCE_LOCK build_tree)
