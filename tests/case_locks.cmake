# Read by ctest with the tests of this folder, after the cases e2e_tests lists (tests/CMakeLists.txt
# adds it): the cases that must not run beside each other hold a resource lock of ctest's. An entry
# that names no case stops ctest (case_selection.cmake), so that a renamed case cannot run unlocked.
if(NOT DEFINED e2e_tests_TESTS)
  return() # e2e_tests is not built: its stand-in test fails
endif()
include("${CMAKE_CURRENT_LIST_DIR}/case_selection.cmake")

# The case that runs the documented `make artifact`, `make swu` and `make raucb` lines builds
# modem-flasher-ota in the tree of the executables under test when it is not up to date (the
# Makefile's ota-checker): it holds the tree's build lock, as the boundary cases do.
mf_select_cases(builds "The locked cases (tests/case_locks.cmake)" OtaPackers.DocumentedMakeLinesRun)
set_tests_properties(${builds} PROPERTIES RESOURCE_LOCK build_tree)

# The cases with a real ModemManager, polkitd and dbus-daemon of their own. A ModemManager that has
# just enabled a modem answers the bus slowly, the more so beside others starting up (up to 200 ms
# a call with eight side by side), and the updater gives each lookup call 250 ms: one stack of
# daemons at a time.
mf_select_cases(daemons "The locked cases (tests/case_locks.cmake)"
  ModemManager.* Signals/ModemManagerSignal.* Failures/ModemManagerFailure.*)
set_tests_properties(${daemons} PROPERTIES RESOURCE_LOCK modem_manager_daemons)
