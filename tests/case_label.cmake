# Read by ctest with the tests of this folder, after the cases e2e_tests lists (tests/CMakeLists.txt
# includes it with MF_LABEL and MF_LABEL_CASES): labels each case of the selection MF_LABEL beside
# its "e2e", and stops ctest when an entry names no case, so that a renamed or removed case cannot
# leave the selection unseen. An entry is a case, Suite.Case, or a whole suite, Suite.*.
if(NOT DEFINED e2e_tests_TESTS)
  return() # e2e_tests is not built: its stand-in test fails, and no case is labelled
endif()
set(missing)
foreach(entry IN LISTS MF_LABEL_CASES)
  set(found FALSE)
  if(entry MATCHES "^(.+\\.)\\*$")
    set(suite ${CMAKE_MATCH_1})
    foreach(name IN LISTS e2e_tests_TESTS)
      string(FIND "${name}" "${suite}" at)
      if(at EQUAL 0)
        set_tests_properties(${name} PROPERTIES LABELS "e2e;${MF_LABEL}")
        set(found TRUE)
      endif()
    endforeach()
  else()
    list(FIND e2e_tests_TESTS "${entry}" at) # ctest reads this without policies: no IN_LIST
    if(at GREATER -1)
      set_tests_properties(${entry} PROPERTIES LABELS "e2e;${MF_LABEL}")
      set(found TRUE)
    endif()
  endif()
  if(NOT found)
    list(APPEND missing ${entry})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "The cases labelled ${MF_LABEL} (tests/CMakeLists.txt) name what e2e_tests does "
                      "not have: ${missing}. Give the new names there, or take them out.")
endif()
