# Runs inside CPack, as each package is made: the package version from the
# checkout as it is now, not as it was when the build was configured, so a
# package made after a new commit carries the new number. The project
# version, then the number of commits and the commit; `--version`, serverInfo
# and the User-Agent keep the project version.
set(CPACK_VELMORIN_COMMIT "unknown")
set(CPACK_VELMORIN_DATE "")
if(CPACK_VELMORIN_GIT AND EXISTS "${CPACK_VELMORIN_SOURCE_DIR}/.git")
  execute_process(COMMAND ${CPACK_VELMORIN_GIT} rev-list --count HEAD
                  WORKING_DIRECTORY ${CPACK_VELMORIN_SOURCE_DIR}
                  RESULT_VARIABLE counted OUTPUT_VARIABLE commits
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${CPACK_VELMORIN_GIT} describe --always --abbrev=12 --exclude=*
                  WORKING_DIRECTORY ${CPACK_VELMORIN_SOURCE_DIR}
                  RESULT_VARIABLE described OUTPUT_VARIABLE commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${CPACK_VELMORIN_GIT} log -1 --format=%cD
                  WORKING_DIRECTORY ${CPACK_VELMORIN_SOURCE_DIR}
                  OUTPUT_VARIABLE CPACK_VELMORIN_DATE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(counted EQUAL 0 AND described EQUAL 0)
    set(CPACK_PACKAGE_VERSION "${CPACK_VELMORIN_PROJECT_VERSION}+git${commits}.${commit}")
    set(CPACK_DEBIAN_PACKAGE_VERSION ${CPACK_PACKAGE_VERSION})
    set(CPACK_VELMORIN_COMMIT ${commit})
  endif()
endif()
if(CPACK_VELMORIN_DATE STREQUAL "")
  string(TIMESTAMP CPACK_VELMORIN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
