# Tests that need the third-party interface clients (../shared/interop beside the checkout,
# other projects' files that are never copied into this one). Without the clients such a
# test is still listed: it prints why it cannot run and counts as skipped, except where
# CI=true in the environment of the test run: there the clients are required and it fails.
#   qm47_interop_tests_unavailable(REASON NAME... [PROPERTIES prop value...])
function(qm47_interop_tests_unavailable reason)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  list(JOIN arg_UNPARSED_ARGUMENTS ", " names)
  message(STATUS "Tests skipped (${reason}): ${names}")
  foreach(name ${arg_UNPARSED_ARGUMENTS})
    add_test(NAME ${name}
      COMMAND sh -c "echo \"not run: $1\"; if [ \"\${CI:-}\" = true ]; then echo 'CI=true: the third-party clients are required'; exit 1; fi; exit 77"
              interop "${reason}")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 ${arg_PROPERTIES})
  endforeach()
endfunction()
