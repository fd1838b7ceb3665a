# Runs inside CPack after the install rules filled the staging tree and
# before the Debian package is made from it: the man page and the changelog
# compressed as Debian wants them (gzip -9, no name or time stamp, so equal
# input gives an equal package), the copyright file beside the README, and
# the zsh completion moved from site-functions (on zsh's fpath under
# /usr/local) to vendor-completions (Debian's zsh looks there under /usr).
file(GLOB_RECURSE staged_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/*.1")
set(doc_dirs "")
file(GLOB_RECURSE staged_readmes "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/velmorin-vault/README.md")
foreach(page IN LISTS staged_pages)
  execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(readme IN LISTS staged_readmes)
  get_filename_component(doc ${readme} DIRECTORY)
  file(COPY_FILE ${CPACK_VELMORIN_COPYRIGHT} ${doc}/copyright)
  set(VELMORIN_PACKAGE_VERSION ${CPACK_DEBIAN_PACKAGE_VERSION})
  set(VELMORIN_PACKAGE_COMMIT ${CPACK_VELMORIN_COMMIT})
  set(VELMORIN_PACKAGE_DATE ${CPACK_VELMORIN_DATE})
  set(VELMORIN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
  set(PROJECT_VERSION ${CPACK_VELMORIN_PROJECT_VERSION})
  configure_file(${CPACK_VELMORIN_CHANGELOG} ${doc}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${doc}/copyright ${doc}/changelog.gz
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(GLOB_RECURSE staged_zsh "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/zsh/site-functions/_velmorin-vault")
foreach(function IN LISTS staged_zsh)
  get_filename_component(site ${function} DIRECTORY)
  get_filename_component(zsh ${site} DIRECTORY)
  file(MAKE_DIRECTORY ${zsh}/vendor-completions)
  file(RENAME ${function} ${zsh}/vendor-completions/_velmorin-vault)
  file(REMOVE_RECURSE ${site})
endforeach()
