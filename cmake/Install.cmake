# Install rules: `cmake --install <build> [--prefix <dir>]` (DESTDIR honoured) puts the binary, the
# manual page, the shell completions and the documentation in the usual places below the prefix.
include(GNUInstallDirs)

# Directories made by the install get 0755, less whatever the umask takes away.
if(NOT DEFINED CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS)
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

install(TARGETS kestrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/kestrin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Each shell's own search directory, so that no configuration is needed after installing.
install(FILES completions/kestrin.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrin)
install(FILES completions/_kestrin DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES completions/kestrin.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS contrib/post-checkout DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
