# CPack: `cpack -G DEB` in a build directory makes a Debian package of what cmake/Install.cmake
# installs, laid out the way Debian expects (compressed manual page, copyright and changelog).
set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VENDOR "the kestrin developers")
set(CPACK_PACKAGE_CONTACT "the kestrin developers <kestrin@example.org>" CACHE STRING
    "Maintainer written into packages: a name and an e-mail address")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy .env files between git worktrees")
set(CPACK_PACKAGE_DESCRIPTION [=[
kestrin copies dotenv files (.env and .env.* such as .env.local) from one git
worktree into another, at the same relative paths, with their contents and
exact permission bits. Existing files are replaced atomically.
.
It searches the source worktree and the repository root, never entering .git,
and ends with a summary as text, one line of JSON or true/false. Completions
for bash, zsh and fish and an example post-checkout hook are included.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kestrin_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out by dpkg-shlibdeps (from dpkg-dev) from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bash completion is loaded by the bash-completion package, which a minimal system lacks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The static build (preset `static`): one binary with the C and C++ runtimes linked in, which runs on
# any x86-64 Linux whatever its libraries, even in an otherwise empty chroot. Static glibc is sound here
# because kestrin uses none of the parts that load code at run time (NSS lookups, iconv, dlopen).
# static-pie rather than plain -static keeps address-space randomisation, as the dynamic build has.
option(KESTRIN_STATIC "Link the kestrin binary fully static, for the portable tarball" OFF)
if(KESTRIN_STATIC)
  target_compile_options(kestrin_lib PRIVATE -fPIE)
  target_compile_options(kestrin PRIVATE -fPIE)
  target_link_options(kestrin PRIVATE -static-pie)
  # `cpack -G TGZ` here makes kestrin-<version>-linux-<machine>.tar.gz: bin/, share/ under one
  # top-level directory of the same name, laid out as `cmake --install` lays out a prefix.
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" KESTRIN_PLATFORM)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${KESTRIN_PLATFORM}")
  set(CPACK_GENERATOR TGZ)
  # `cpack -G DEB` here packs the static binary, which needs no library: the package depends on
  # nothing, on any Debian release (and a cross build has no package database of its target to ask).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()

# A cross build's package is for its target; CPack would name the build machine's architecture.
if(CMAKE_CROSSCOMPILING)
  set(kestrin_debian_architectures aarch64=arm64 x86_64=amd64)
  list(FILTER kestrin_debian_architectures INCLUDE REGEX "^${CMAKE_SYSTEM_PROCESSOR}=")
  if(NOT kestrin_debian_architectures)
    message(FATAL_ERROR "No Debian architecture known for the processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  string(REGEX REPLACE "^.*=" "" CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${kestrin_debian_architectures}")
endif()

# `cpack --config CPackSourceConfig.cmake` packs the source tree without git's data or build output.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/bench/work/")

# Run on the staged files before the .deb is assembled. Debian wants the manual page compressed,
# the licence as usr/share/doc/<package>/copyright and a compressed changelog there; a plain
# `cmake --install` keeps the upstream layout.
string(TIMESTAMP KESTRIN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
file(STRINGS ${CPACK_RESOURCE_FILE_LICENSE} KESTRIN_COPYRIGHT REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REPLACE "Copyright (c) " "" KESTRIN_COPYRIGHT "${KESTRIN_COPYRIGHT}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/cpack-debian-layout.cmake @ONLY CONTENT [=[
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/@CMAKE_INSTALL_DOCDIR@")

# The licence's own text, from its first clause on, as a copyright-format paragraph.
file(READ "${CPACK_RESOURCE_FILE_LICENSE}" license)
string(FIND "${license}" "Permission is hereby granted" start)
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license "${license}")
file(WRITE "${doc}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: @KESTRIN_COPYRIGHT@
License: Expat
 ${license}
")
file(REMOVE "${doc}/LICENSE")

file(WRITE "${doc}/changelog" "\
${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  @KESTRIN_PACKAGE_DATE@
")
set(written "${doc}/copyright" "${doc}/changelog.gz")
set(static_binary @KESTRIN_STATIC@)
if(static_binary)
  # lintian takes a position-independent executable with no shared library for a shared library that
  # lacks its dependencies; the static binary is such an executable by design.
  set(overrides "${root}/@CMAKE_INSTALL_DATADIR@/lintian/overrides/kestrin")
  file(WRITE "${overrides}" "\
# A static position-independent executable: it needs no shared library.
kestrin: shared-library-lacks-prerequisites [usr/bin/kestrin]
")
  list(APPEND written "${overrides}")
endif()

foreach(file "${doc}/changelog" "${root}/@CMAKE_INSTALL_MANDIR@/man1/kestrin.1")
  # -n leaves the name and time out of the header, so the same input gives the same package.
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Directories and the files written here got their modes from the packager's umask; a package's
# directories are 0755 and its documents 0644.
file(CHMOD_RECURSE "${root}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${written} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]=])

# An archive (`cpack -G TGZ`) gets its directories' modes from the packager's umask too; they are 0755
# as in the Debian package, which sets them itself above.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/cpack-archive-layout.cmake @ONLY CONTENT [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(CHMOD_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/cpack-debian-layout.cmake
    ${PROJECT_BINARY_DIR}/cpack-archive-layout.cmake)

include(CPack)
