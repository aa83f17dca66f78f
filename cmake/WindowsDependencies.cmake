# The libraries of a Windows build (MinGW-w64), under the same target names the Linux build
# gets from Debian's packages:
#
#   - OpenSSL, libcurl (with nghttp2 for HTTP/2), zlib, c-ares, RE2, libssh and
#     GoogleTest: static builds in the prefix scripts/windows-deps.sh makes
#     (CORVANE_WINDOWS_DEPS);
#   - Boost and fmt: header-only, from the host's headers (they do not depend on the
#     target system), reached through a folder of their own so that no other host header
#     is on the include path; Boost.JSON and Boost.URL are compiled in from their
#     header-only sources.
#
# Everything is linked statically: the program needs no MinGW runtime DLLs.
if(NOT CORVANE_WINDOWS_DEPS OR NOT EXISTS "${CORVANE_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "CORVANE_WINDOWS_DEPS must name a finished prefix of scripts/windows-deps.sh")
endif()
set(deps "${CORVANE_WINDOWS_DEPS}")

add_link_options(-static)

set(host_headers "${PROJECT_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(dir boost fmt)
  if(NOT EXISTS "${host_headers}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${host_headers}/${dir}" SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE "${host_headers}")
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(corvane_boost_sources STATIC "${PROJECT_SOURCE_DIR}/cmake/windows/boost_sources.cpp")
target_link_libraries(corvane_boost_sources PUBLIC Boost::headers)
add_library(Boost::json INTERFACE IMPORTED GLOBAL)
target_link_libraries(Boost::json INTERFACE corvane_boost_sources)
add_library(Boost::url INTERFACE IMPORTED GLOBAL)
target_link_libraries(Boost::url INTERFACE corvane_boost_sources)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${host_headers}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# corvane_windows_library(TARGET LIBRARY [DEFINITIONS ...] [LINK ...]): one static library
# of the prefix as an imported target.
function(corvane_windows_library target library)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;LINK" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${deps}/lib/${library}")
  target_include_directories(${target} SYSTEM INTERFACE "${deps}/include")
  target_compile_definitions(${target} INTERFACE ${ARG_DEFINITIONS})
  target_link_libraries(${target} INTERFACE ${ARG_LINK})
endfunction()

corvane_windows_library(ZLIB::ZLIB libz.a)
corvane_windows_library(OpenSSL::Crypto libcrypto.a LINK ws2_32 crypt32 bcrypt advapi32 user32)
corvane_windows_library(OpenSSL::SSL libssl.a LINK OpenSSL::Crypto)
corvane_windows_library(PkgConfig::CARES libcares.a DEFINITIONS CARES_STATICLIB LINK ws2_32 advapi32 iphlpapi)
corvane_windows_library(corvane_nghttp2 libnghttp2.a DEFINITIONS NGHTTP2_STATICLIB)
corvane_windows_library(CURL::libcurl libcurl.a DEFINITIONS CURL_STATICLIB
  LINK corvane_nghttp2 PkgConfig::CARES OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt wldap32 normaliz)
corvane_windows_library(PkgConfig::RE2 libre2.a LINK Threads::Threads)
corvane_windows_library(PkgConfig::LIBSSH libssh.a DEFINITIONS LIBSSH_STATIC
  LINK OpenSSL::Crypto ZLIB::ZLIB ws2_32 iphlpapi)

# The test framework, found by the test tree.
set(GTest_DIR "${deps}/lib/cmake/GTest")
