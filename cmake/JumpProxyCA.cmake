# The jump-proxy CA: the authority whose certificates the program trusts for every jump-proxy
# connection. It is a build input, never a runtime setting.
#
#   CORVANE_JUMP_PROXY_CA   a PEM file with the deployment's CA certificate. When empty, the
#                           development CA below is compiled in instead.
#
# The development CA (EC P-256, ten years) is made once per build tree with the openssl tool
# and kept across reconfigures, so certificates issued from it stay valid. The devstack jump
# proxy issues its server and client certificates from its key. Its paths are:
#
#   CORVANE_DEVSTACK_CA_CERT / CORVANE_DEVSTACK_CA_KEY   CMake variables, and the compile
#                           definitions of the same names on targets linking corvane_devstack_ca.
#
# The chosen PEM text is in CORVANE_JUMP_PROXY_CA_PEM_FILE for the source generator.

set(CORVANE_JUMP_PROXY_CA "" CACHE FILEPATH "PEM file of the jump-proxy CA compiled into the program (empty: a development CA made in the build tree)")

set(CORVANE_DEVSTACK_CA_DIR "${CMAKE_BINARY_DIR}/devstack-ca")
set(CORVANE_DEVSTACK_CA_CERT "${CORVANE_DEVSTACK_CA_DIR}/ca.pem")
set(CORVANE_DEVSTACK_CA_KEY "${CORVANE_DEVSTACK_CA_DIR}/ca.key")

function(corvane_make_devstack_ca)
  if(EXISTS "${CORVANE_DEVSTACK_CA_CERT}" AND EXISTS "${CORVANE_DEVSTACK_CA_KEY}")
    return()
  endif()
  find_program(CORVANE_OPENSSL_TOOL openssl REQUIRED)
  file(MAKE_DIRECTORY "${CORVANE_DEVSTACK_CA_DIR}")
  execute_process(
    COMMAND "${CORVANE_OPENSSL_TOOL}" req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
            -keyout "${CORVANE_DEVSTACK_CA_KEY}" -out "${CORVANE_DEVSTACK_CA_CERT}" -days 3650 -sha256
            -subj "/CN=Corvane Devstack Jump Proxy CA"
            -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign"
    RESULT_VARIABLE result
    OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    file(REMOVE "${CORVANE_DEVSTACK_CA_CERT}" "${CORVANE_DEVSTACK_CA_KEY}")
    message(FATAL_ERROR "making the development jump-proxy CA failed: ${errors}")
  endif()
  file(CHMOD "${CORVANE_DEVSTACK_CA_KEY}" PERMISSIONS OWNER_READ OWNER_WRITE)
  message(STATUS "Made the development jump-proxy CA in ${CORVANE_DEVSTACK_CA_DIR}")
endfunction()

corvane_make_devstack_ca()

if(CORVANE_JUMP_PROXY_CA)
  if(NOT EXISTS "${CORVANE_JUMP_PROXY_CA}")
    message(FATAL_ERROR "CORVANE_JUMP_PROXY_CA names a missing file: ${CORVANE_JUMP_PROXY_CA}")
  endif()
  set(CORVANE_JUMP_PROXY_CA_PEM_FILE "${CORVANE_JUMP_PROXY_CA}")
  message(STATUS "Jump-proxy CA: ${CORVANE_JUMP_PROXY_CA}")
else()
  set(CORVANE_JUMP_PROXY_CA_PEM_FILE "${CORVANE_DEVSTACK_CA_CERT}")
  message(STATUS "Jump-proxy CA: the development CA (set CORVANE_JUMP_PROXY_CA for a deployment)")
endif()
# A changed PEM file must reach the program on the next build.
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVANE_JUMP_PROXY_CA_PEM_FILE}")

# Tests and devstack tools that issue certificates from the development CA link this.
add_library(corvane_devstack_ca INTERFACE)
target_compile_definitions(corvane_devstack_ca INTERFACE
  CORVANE_DEVSTACK_CA_CERT="${CORVANE_DEVSTACK_CA_CERT}"
  CORVANE_DEVSTACK_CA_KEY="${CORVANE_DEVSTACK_CA_KEY}")
