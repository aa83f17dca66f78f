#include "ssh/ssh_library.h"

#include <libssh/callbacks.h>

#include <mutex>

#include "logger/logger.h"
#include "ssh/local_socket.h"
#include "ssh/server.h"

namespace corvane::ssh {

namespace {

// The text after "SSH-2.0-" in the version string libssh sends.
constexpr char kVersionBanner[] = "Corvane-Agent";
constexpr long kKeyExchangeTimeoutSeconds = Server::kHandshakeTimeout.count();

// libssh's own lines, at our debug level. Its protocol level names users and methods,
// never what a client sent as a password.
void routeLibraryLog(int, const char* function, const char* message, void*) {
  logger::LogDebugf("[libssh] {}: {}", function != nullptr ? function : "", message != nullptr ? message : "");
}

void setupLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  // libssh keeps its log callback and level per thread.
  ssh_set_log_callback(routeLibraryLog);
  ssh_set_log_level(SSH_LOG_PROTOCOL);
}

}  // namespace

Result<GeneratedHostKey> GenerateHostKey(int bits) {
  setupLibrary();
  GeneratedHostKey generated;
  if (ssh_pki_generate(SSH_KEYTYPE_RSA, bits, &generated.key) != SSH_OK) {
    return Error::New("RSA key generation failed");
  }
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(generated.key, &base64) != SSH_OK) {
    ssh_key_free(generated.key);
    return Error::New("public key export failed");
  }
  generated.publicLine = std::string(ssh_key_type_to_char(ssh_key_type(generated.key))) + " " + base64;
  ssh_string_free_char(base64);
  return generated;
}

LibraryHandles::~LibraryHandles() {
  if (event != nullptr) {
    if (session != nullptr) ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
  if (session != nullptr) {
    ssh_disconnect(session);
    ssh_free(session);
  }
  if (bind != nullptr) ssh_bind_free(bind);
  CloseSocket(unowned);
}

Error AcceptConnection(const Server& server, socket_t socket, LibraryHandles& handles) {
  setupLibrary();
  handles.unowned = socket;
  handles.bind = ssh_bind_new();
  handles.session = ssh_new();
  if (handles.bind == nullptr || handles.session == nullptr) return Error::New("out of memory");
  ssh_key key = ssh_key_dup(server.HostKey());
  // The bind takes the key and frees it with itself.
  if (key == nullptr || ssh_bind_options_set(handles.bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    if (key != nullptr) ssh_key_free(key);
    return Error::New("failed to load host key");
  }
  // The session inherits the bind's verbosity: libssh's lines reach routeLibraryLog.
  int verbosity = SSH_LOG_PROTOCOL;
  ssh_bind_options_set(handles.bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity);
  // The library's defaults, not the host's libssh server configuration file.
  bool processConfig = false;
  ssh_bind_options_set(handles.bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
  if (ssh_bind_options_set(handles.bind, SSH_BIND_OPTIONS_BANNER, kVersionBanner) != SSH_OK) {
    return Error::New("failed to set version string");
  }
  // From here on the socket is the session's, closed with it.
  handles.unowned = SSH_INVALID_SOCKET;
  if (ssh_bind_accept_fd(handles.bind, handles.session, socket) != SSH_OK) {
    return Error::New(ssh_get_error(handles.bind));
  }
  // Bounds the key exchange; authentication has its own bound in the connection loop.
  long timeout = kKeyExchangeTimeoutSeconds;
  ssh_options_set(handles.session, SSH_OPTIONS_TIMEOUT, &timeout);
  return {};
}

}  // namespace corvane::ssh
