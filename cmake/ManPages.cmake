# Manual pages made from the programs' own --help and --version (help2man), so that they
# never drift from what the programs say, with the sections --help has no room for, and
# installed with them.
include_guard(GLOBAL)
find_program(ZAVO_HELP2MAN help2man)
if(NOT ZAVO_HELP2MAN)
  message(STATUS "help2man not found: no manual pages")
endif()

# zavo_man_page(TARGET "what it does, in a few words")
# Sanitizer builds make none: they are for the tests, and their programs would have to run
# under the sanitizer while building.
function(zavo_man_page target summary)
  if(NOT ZAVO_HELP2MAN OR ZAVO_SANITIZE)
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  # What --help cannot say (examples, files, environment, exit status) comes from
  # docs/man/<program>.h2m.
  set(include ${PROJECT_SOURCE_DIR}/docs/man/${target}.h2m)
  if(NOT EXISTS ${include})
    message(FATAL_ERROR "${target} has no ${include}")
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${ZAVO_HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${summary} --include=${include} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${include}
    COMMENT "Manual page ${target}.1"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
