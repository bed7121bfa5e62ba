# cmake -DSOURCE_ROOT=<kernel tree> -DDEST=<runtime dir>/opencl -P DeployOpenClKernels.cmake
# Mirrors the kernel tree into DEST (keeping relative paths) and writes DEST/runtime-assets.sha256
# in sha256sum's output format: 64 lower-case hex digits, two spaces, the "/"-separated path.
file(REMOVE_RECURSE ${DEST})
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/*)
list(SORT files)
set(listing "")
foreach(relative IN LISTS files)
  get_filename_component(subdir ${relative} DIRECTORY)
  file(COPY ${SOURCE_ROOT}/${relative} DESTINATION ${DEST}/${subdir})
  file(SHA256 ${SOURCE_ROOT}/${relative} digest)
  string(APPEND listing "${digest}  ${relative}\n")
endforeach()
file(WRITE ${DEST}/runtime-assets.sha256 "${listing}")
