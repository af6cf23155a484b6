# Writes <prefix>/share/quillo/bundle-manifest: one line per file of the bundle other than
# QuilloBar itself (the helper in libexec/quillo and the resources in share/quillo), as
# "sha256  relative/path", sorted by path. Run as: cmake -DPREFIX=<dir> -P bundle_manifest.cmake
if(NOT PREFIX)
  message(FATAL_ERROR "PREFIX is required")
endif()
set(manifest "${PREFIX}/share/quillo/bundle-manifest")
file(GLOB_RECURSE files RELATIVE "${PREFIX}" LIST_DIRECTORIES false
  "${PREFIX}/libexec/quillo/*" "${PREFIX}/share/quillo/*")
list(REMOVE_ITEM files "share/quillo/bundle-manifest")
list(SORT files)
set(text "")
foreach(rel IN LISTS files)
  file(SHA256 "${PREFIX}/${rel}" digest)
  string(APPEND text "${digest}  ${rel}\n")
endforeach()
file(WRITE "${manifest}.tmp" "${text}")
file(RENAME "${manifest}.tmp" "${manifest}")
