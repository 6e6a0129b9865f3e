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

# Each completion goes where its shell looks under the prefix being installed to, so that nothing needs
# configuring afterwards. That prefix is known only when installing (`cmake --install --prefix` may
# name another than the configured one; CPack installs the Debian package's files to /usr), so the
# zsh and fish directories are chosen then:
#   bash: share/bash-completion/completions under any prefix. bash-completion looks there below each
#         directory of XDG_DATA_DIRS (by default /usr/local/share and /usr/share) and ~/.local/share.
#   zsh:  share/zsh/vendor-completions under /usr, where Debian's zsh looks for packaged completions;
#         share/zsh/site-functions under any other prefix, zsh's own directory for it, which Debian's
#         zsh searches under /usr/local.
#   fish: share/fish/vendor_completions.d, except under /usr/local. fish looks below /usr/local/share
#         only when XDG_DATA_DIRS names it, which a console or ssh login does not, so there the file
#         goes to /etc/fish/completions, which fish always searches for the machine's own additions.
install(FILES completions/kestrin.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrin)
string(JOIN " " kestrin_directory_permissions ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
string(CONFIGURE [=[
string(REGEX REPLACE "(.)/+$" "\\1" kestrin_prefix "${CMAKE_INSTALL_PREFIX}")
set(kestrin_zsh_dir "${kestrin_prefix}/@CMAKE_INSTALL_DATADIR@/zsh/site-functions")
set(kestrin_fish_dir "${kestrin_prefix}/@CMAKE_INSTALL_DATADIR@/fish/vendor_completions.d")
if(kestrin_prefix STREQUAL "/usr")
  set(kestrin_zsh_dir "${kestrin_prefix}/@CMAKE_INSTALL_DATADIR@/zsh/vendor-completions")
elseif(kestrin_prefix STREQUAL "/usr/local")
  set(kestrin_fish_dir "/etc/fish/completions")
endif()
file(INSTALL DESTINATION "${kestrin_zsh_dir}" TYPE FILE FILES "@PROJECT_SOURCE_DIR@/completions/_kestrin"
     DIR_PERMISSIONS @kestrin_directory_permissions@)
file(INSTALL DESTINATION "${kestrin_fish_dir}" TYPE FILE FILES "@PROJECT_SOURCE_DIR@/completions/kestrin.fish"
     DIR_PERMISSIONS @kestrin_directory_permissions@)
]=] kestrin_install_completions @ONLY)
install(CODE "${kestrin_install_completions}")

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS contrib/post-checkout DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
