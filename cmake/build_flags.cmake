# The one place that says how tavix is compiled: the project's warnings,
# which are errors, and Debian's hardening flags, the same that the package
# build gets from dpkg-buildflags. Every build takes them: the default
# build, the sanitizer builds (as far as the sanitizers allow), the cross
# builds (with the target's flags) and the package. A warning that only the
# package's flags bring out (glibc's warn_unused_result under
# _FORTIFY_SOURCE, say) then breaks every build, not just the package.
#
#   include(build_flags)                     after project()
#   tavix_apply_build_flags(SANITIZER)       "", "address", "thread" or "fuzz"

set(TAVIX_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# Debug information costs about a third of the compile time. A build that is
# only compiled and tested, never shipped nor debugged (the cross build whose
# unit tests run under qemu-user, scripts/cross-build), leaves it out; the
# warnings are the same either way.
option(TAVIX_DEBUG_INFO "Debug information in the objects" ON)
# What the package asks of dpkg-buildflags (DEB_BUILD_MAINT_OPTIONS).
set(TAVIX_DEB_MAINT_OPTIONS "hardening=+all")

# The Debian architecture of the target: the host's, or that of the cross
# toolchain's GNU triplet.
function(tavix_debian_arch out)
  if(CMAKE_CROSSCOMPILING AND TAVIX_CROSS_TRIPLET)
    set(query -t ${TAVIX_CROSS_TRIPLET} -qDEB_HOST_ARCH)
  else()
    set(query -qDEB_HOST_ARCH)
  endif()
  execute_process(COMMAND dpkg-architecture ${query}
                  OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR arch STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture failed (package dpkg-dev): cannot tell the build's Debian architecture")
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

# One kind of dpkg-buildflags' flags (CPPFLAGS, CXXFLAGS, LDFLAGS) for the
# target, as a list. The file prefix map is taken relative to the source
# tree, as the package build has it.
function(tavix_dpkg_flags kind arch out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            DEB_BUILD_MAINT_OPTIONS=${TAVIX_DEB_MAINT_OPTIONS} DEB_HOST_ARCH=${arch}
            --unset=CFLAGS --unset=CPPFLAGS --unset=CXXFLAGS --unset=LDFLAGS
            dpkg-buildflags --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (package dpkg-dev)")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

macro(tavix_apply_build_flags sanitizer)
  add_compile_options(${TAVIX_WARNING_FLAGS})
  if(NOT DEFINED TAVIX_WERROR OR TAVIX_WERROR)
    add_compile_options(-Werror)
  endif()

  tavix_debian_arch(_tavix_arch)
  tavix_dpkg_flags(CPPFLAGS ${_tavix_arch} _tavix_cppflags)
  tavix_dpkg_flags(CXXFLAGS ${_tavix_arch} _tavix_cxxflags)
  tavix_dpkg_flags(LDFLAGS ${_tavix_arch} _tavix_ldflags)
  set(_tavix_compile ${_tavix_cppflags} ${_tavix_cxxflags})
  if(NOT "${sanitizer}" STREQUAL "")
    # The sanitizer builds keep their own optimisation level (a debug build,
    # the fuzzer's -O1), and leave out _FORTIFY_SOURCE: it needs -O, and
    # its checked copies of memcpy and friends hide accesses from the
    # sanitizers' interceptors.
    list(FILTER _tavix_compile EXCLUDE REGEX "^-O|^-D_FORTIFY_SOURCE|^-U_FORTIFY_SOURCE|^-g$")
  endif()
  add_compile_options(${_tavix_compile})
  if(NOT TAVIX_DEBUG_INFO)
    add_compile_options(-g0)
  endif()
  add_link_options(${_tavix_ldflags})
  message(STATUS "tavix build flags (${_tavix_arch} ${sanitizer}): ${TAVIX_WARNING_FLAGS} ${_tavix_compile} | ${_tavix_ldflags}")
endmacro()
