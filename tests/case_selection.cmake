# Read by ctest (through case_label.cmake and case_locks.cmake) after the cases e2e_tests lists.
# mf_select_cases(<out> <what> <entries>...): the names of e2e_tests' cases that the entries name, each
# entry a case, Suite.Case, or a whole suite, Suite.* (with its prefix: Signals/Suite.*); stops
# ctest when an entry names no case, so that a renamed or removed case cannot drop out unseen.
# `what`, the message's subject, says where the entries stand.
function(mf_select_cases out what)
  set(selected)
  set(missing)
  foreach(entry IN LISTS ARGN)
    set(found FALSE)
    if(entry MATCHES "^(.+\\.)\\*$")
      set(suite ${CMAKE_MATCH_1})
      foreach(name IN LISTS e2e_tests_TESTS)
        string(FIND "${name}" "${suite}" at)
        if(at EQUAL 0)
          list(APPEND selected ${name})
          set(found TRUE)
        endif()
      endforeach()
    else()
      list(FIND e2e_tests_TESTS "${entry}" at) # ctest reads this without policies: no IN_LIST
      if(at GREATER -1)
        list(APPEND selected ${entry})
        set(found TRUE)
      endif()
    endif()
    if(NOT found)
      list(APPEND missing ${entry})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "${what} name what e2e_tests does not have: ${missing}. Give the new names "
                        "there, or take them out.")
  endif()
  set(${out} ${selected} PARENT_SCOPE)
endfunction()
