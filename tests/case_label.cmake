# Read by ctest with the tests of this folder, after the cases e2e_tests lists (tests/CMakeLists.txt
# includes it with MF_LABEL and MF_LABEL_CASES): labels each case of the selection MF_LABEL beside
# its "e2e"; an entry that names no case stops ctest (case_selection.cmake).
if(NOT DEFINED e2e_tests_TESTS)
  return() # e2e_tests is not built: its stand-in test fails, and no case is labelled
endif()
include("${CMAKE_CURRENT_LIST_DIR}/case_selection.cmake")
mf_select_cases(labelled "The cases labelled ${MF_LABEL} (tests/CMakeLists.txt)" ${MF_LABEL_CASES})
foreach(name IN LISTS labelled)
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${MF_LABEL}")
endforeach()
