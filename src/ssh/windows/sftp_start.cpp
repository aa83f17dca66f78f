// The SFTP server works on POSIX file calls; Windows has no port of it yet, so the
// subsystem is refused there with a clear reason (the client's "sftp" reports the
// refusal) rather than served with the wrong path forms.
#include "ssh/sftp_service.h"

namespace corvane::ssh {

Result<std::unique_ptr<SftpService>> StartSftpService() {
  return Error::New("the SFTP subsystem is not supported on this platform");
}

}  // namespace corvane::ssh
