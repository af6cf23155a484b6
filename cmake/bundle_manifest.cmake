# Writes <prefix>/share/quillo/bundle-manifest: one line per file of the bundle other than
# QuilloBar itself (the helper in libexec/quillo and the resources in share/quillo), as
# "sha256  relative/path", sorted by path. Run as: cmake -DPREFIX=<dir> -P bundle_manifest.cmake
# With -DHELPER=<built quillo-print>, a prefix without libexec/quillo/quillo-print (the quillo
# package alone; the helper comes in quillo-print) still lists the helper, from that file,
# stripped with STRIP_TOOL first when DO_STRIP is true, as the install strips it.
if(NOT PREFIX)
  message(FATAL_ERROR "PREFIX is required")
endif()
set(manifest "${PREFIX}/share/quillo/bundle-manifest")
file(GLOB_RECURSE files RELATIVE "${PREFIX}" LIST_DIRECTORIES false
  "${PREFIX}/libexec/quillo/*" "${PREFIX}/share/quillo/*")
list(REMOVE_ITEM files "share/quillo/bundle-manifest")
set(helper_rel "libexec/quillo/quillo-print")
set(helper_source "")
if(HELPER AND NOT EXISTS "${PREFIX}/${helper_rel}")
  set(helper_source "${HELPER}")
  if(DO_STRIP AND STRIP_TOOL)
    set(helper_source "${PREFIX}/share/quillo/helper.tmp")
    file(COPY_FILE "${HELPER}" "${helper_source}")
    execute_process(COMMAND "${STRIP_TOOL}" "${helper_source}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  list(APPEND files "${helper_rel}")
endif()
list(SORT files)
set(text "")
foreach(rel IN LISTS files)
  if(rel STREQUAL helper_rel AND helper_source)
    file(SHA256 "${helper_source}" digest)
  else()
    file(SHA256 "${PREFIX}/${rel}" digest)
  endif()
  string(APPEND text "${digest}  ${rel}\n")
endforeach()
if(helper_source STREQUAL "${PREFIX}/share/quillo/helper.tmp")
  file(REMOVE "${helper_source}")
endif()
file(WRITE "${manifest}.tmp" "${text}")
file(RENAME "${manifest}.tmp" "${manifest}")
