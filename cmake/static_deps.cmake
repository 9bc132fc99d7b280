# Release programs link protobuf, gRPC (with abseil, upb and c-ares), RE2 and yaml-cpp from their
# static archives instead of some sixty shared libraries. Each shared library costs a process its
# own mappings, relocations and symbol look-ups at start and its own resident data pages: a client
# started about a fifth faster and with 4 MB less resident without them. OpenSSL and zlib stay
# shared, as libcurl loads them anyway.
#
# The packages are found here, once, before any directory of the tree asks for them. Their
# imported targets are then visible to every directory, and the find_package and
# pkg_check_modules calls there keep the targets found here as they are.
set(Protobuf_USE_STATIC_LIBS ON)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# libX.so or libX.so.N... as libX.a beside it, and -lX as the libX.a the linker would search,
# when the archive is there; anything else as it is.
function(zy_archive_of out lib)
  set(${out} "${lib}" PARENT_SCOPE)
  if(lib MATCHES "^-l([^/]+)$")
    find_library(ZY_ARCHIVE_${CMAKE_MATCH_1} NAMES lib${CMAKE_MATCH_1}.a)
    if(ZY_ARCHIVE_${CMAKE_MATCH_1})
      set(${out} "${ZY_ARCHIVE_${CMAKE_MATCH_1}}" PARENT_SCOPE)
    endif()
  elseif(lib MATCHES "^(/.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(${out} "${CMAKE_MATCH_1}.a" PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(zy_archives_of out)
  set(result)
  foreach(lib IN LISTS ARGN)
    zy_archive_of(a "${lib}")
    list(APPEND result "${a}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

get_property(zy_imported DIRECTORY PROPERTY IMPORTED_TARGETS)
foreach(target IN LISTS zy_imported)
  if(NOT target MATCHES "^(gRPC::|absl::|c-ares::|protobuf::|re2::|yaml-cpp$|PkgConfig::RE2$)")
    continue()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    continue()
  endif()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set(props IMPORTED_LOCATION)
    if(configs)
      foreach(config IN LISTS configs)
        list(APPEND props IMPORTED_LOCATION_${config})
      endforeach()
    endif()
    foreach(prop IN LISTS props)
      get_target_property(location ${target} ${prop})
      if(location)
        zy_archive_of(archive "${location}")
        set_target_properties(${target} PROPERTIES ${prop} "${archive}")
      endif()
    endforeach()
  endif()
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    zy_archives_of(archives ${links})
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives}")
  endif()
endforeach()

# The tree's own DEPS name c-ares by its bare name, which the linker would resolve to the shared
# library; as a target here it is the archive.
find_library(ZY_CARES_ARCHIVE NAMES libcares.a REQUIRED)
add_library(cares STATIC IMPORTED GLOBAL)
set_target_properties(cares PROPERTIES IMPORTED_LOCATION ${ZY_CARES_ARCHIVE})
