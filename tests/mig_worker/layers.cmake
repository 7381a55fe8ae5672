# The worker's layers, checked on the include lines (cmake -P with SRC, the src/ directory, and
# ROAD, the road's file names without extension, comma-separated): the core includes neither a kind
# nor the road; a source includes no destination and a destination no source; no kind includes
# the road. The CMake targets say the same, but a static library does not stop a header from
# being included.
string(REPLACE "," ";" road "${ROAD}")
set(roadHeaders "")
foreach(r ${road})
  list(APPEND roadHeaders "mig_worker/${r}\\.h")
endforeach()
list(JOIN roadHeaders "|" roadHeaders)

set(bad "")
function(check_layer files forbidden)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^#include \"(${forbidden})")
    file(RELATIVE_PATH rel ${SRC} ${f})
    foreach(l ${lines})
      set(bad "${bad}\n  ${rel}: ${l}")
    endforeach()
  endforeach()
  set(bad "${bad}" PARENT_SCOPE)
endfunction()

file(GLOB core ${SRC}/mig_worker/*.h ${SRC}/mig_worker/*.cc)
foreach(r ${road})
  list(REMOVE_ITEM core ${SRC}/mig_worker/${r}.h ${SRC}/mig_worker/${r}.cc)
endforeach()
file(GLOB sources ${SRC}/mig_worker/sources/*.h ${SRC}/mig_worker/sources/*.cc)
file(GLOB destinations ${SRC}/mig_worker/destinations/*.h ${SRC}/mig_worker/destinations/*.cc)
if(NOT core OR NOT sources OR NOT destinations)
  message(FATAL_ERROR "no files found below ${SRC}/mig_worker")
endif()
check_layer("${core}" "mig_worker/sources/|mig_worker/destinations/|${roadHeaders}")
check_layer("${sources}" "mig_worker/destinations/|${roadHeaders}")
check_layer("${destinations}" "mig_worker/sources/|${roadHeaders}")
if(bad)
  message(FATAL_ERROR "includes against the worker's layers:${bad}")
endif()
