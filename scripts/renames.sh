#!/usr/bin/env bash
# The renames that made the code follow its naming convention (.clang-tidy); run in the
# repository root. It can be replayed on a branch that forked before them: every rename
# is word-bounded, and a name whose spelling also belongs to something else (a local, a
# public field, another file's helper) is renamed only in the files given, or only where
# it is called. Files a branch does not have are skipped.
set -euo pipefail
files=$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')

# Everywhere (nothing to do where the name is gone).
r() { { grep -lw -- "$1" $files || true; } | xargs -r sed -i "s/\b$1\b/$2/g"; }
existing() { for f in "$@"; do if [ -f "$f" ]; then echo "$f"; fi; done; }
# Only in the files given.
rin() {
  local from=$1 to=$2
  shift 2
  existing "$@" | xargs -r sed -i "s/\b$from\b/$to/g"
}
# Only where it is called or declared (the name followed by an opening parenthesis), in
# the files given.
rcall() {
  local from=$1 to=$2
  shift 2
  existing "$@" | xargs -r sed -i "s/\b$from(/$to(/g"
}

# Functions a header offers: PascalCase.
for name in handleStat handleRead handleWrite handleMkdir handleRmdir handleRemove handleRename handleChmod \
  handleReadlink handleSymlink handleRealpath handlePwd listAvailableDrives isTunnelClosed syncFileData levelWord \
  formatLine locationText logFileName truncateLogFile compressLogFile cleanupOldLogs readWholeFile writeWholeFile \
  makeDirs readHostPortLine copyWithIdleTimeout encodeSessionRoutingHeader readSessionRoutingHeader \
  dialThroughProxy dialThroughHTTPConnect dialThroughSOCKS5 handleDestinationStreams handleDestinationStream \
  dialThroughTunnel relayHalfClosing handleAuth handleRequest sendReply readTargetRequest normalizeUUID \
  safeRegexMatch isBlockedEnvName clampWindowSize signalNumber isCommandAllowed agentDirectoryPrefix \
  constantTimeEqual parseTerminalModes sameProxyHost formatSessionActor handleSOCKS5Session validateSessionID \
  validateTunnelUUID validateCredentials validateURL validateProtocol validatePort validateTargetHost \
  validateAllowedTargetHost handleWebProxySession; do
  r "$name" "${name^}"
done
# The logger's file helpers; the file services have file-local helpers of the same names.
logger_files=$(git ls-files 'src/logger/*' 'tests/logger/*')
rin pathError PathError $logger_files
rin writeAll WriteAll $logger_files
# Core's RelayBothWays (two streams, no limit) already has the plain name.
r relayBothWays RelayBothWaysWithIdleLimit

# Public methods: PascalCase.
r takeHandle TakeHandle
r returnHandle ReturnHandle
r findMatchingBackend FindMatchingBackend
r authenticatePassword AuthenticatePassword
r doCleanup DoCleanup
r reserveSessionChannel ReserveSessionChannel
r releaseSessionChannel ReleaseSessionChannel
rcall deliver Deliver src/mtls/session_stream_router.h src/mtls/session_stream_router.cpp \
  src/mtls/persistent_streams.cpp tests/mtls/session_stream_router_test.cpp tests/permanent/joined_tunnels.h
ssh_files=$(git ls-files 'src/ssh/*' 'tests/ssh/*')
# Server::Config is the type of what config() returns.
rcall config GetConfig $ssh_files
rcall hostUUID HostUUID $ssh_files
rcall timeSource TimeSource $ssh_files
rcall hostKey HostKey $ssh_files
rcall channel Channel $ssh_files
rcall info Info $ssh_files
rcall root Root $ssh_files
# Result<T> is a type; this is the handshake's failure.
rcall result HandshakeError $ssh_files
for name in onLocalData onChannelData onChannelEof onChannelClose; do
  rin "$name" "${name^}" src/ssh/agent_forwarding.cpp
done
rin distrustAfterOf DistrustAfterOf src/rootcerts/trust_pool.cpp
for name in injectFailure complete pump onCancel read write abortPending shutdownSend close; do
  rcall "$name" "${name^}" src/core/pipe_stream.cpp
done
for name in expired timeOut arm fired setDeadline run; do
  rcall "$name" "${name^}" src/core/stream.cpp
done
rin finishOne FinishOne src/core/task_group.cpp
rin now Now src/yamux/session.cpp
rin rearm Rearm src/yamux/session.cpp

# Types: PascalCase.
rin authAttempt AuthAttempt src/ssh/credentials.h src/ssh/credentials.cpp
existing src/platform/posix/default_route.cpp |
  xargs -r sed -i 's/\bstruct route\b/struct Route/; s/<route>/<Route>/g; s/\broute{/Route{/g; s/const route&/const Route\&/g'

# File-local functions: camelCase.
rcall Usage usage src/app/command_line.cpp
rcall Invalid invalid src/app/command_line.cpp
rcall HostName hostName src/app/main.cpp
rcall FlushReports flushReports src/app/main.cpp
for name in PrependFraction PrependInt IsPrintableRune DecodeRune; do
  rcall "$name" "${name,}" src/core/format.cpp
done
# A local in the same file is called digits.
rcall Digits readDigits src/core/time.cpp
for name in FloorDiv AppendOffset FormatBase DaysInMonth ParseCivilDate; do
  rcall "$name" "${name,}" src/core/time.cpp
done
rcall ReadBounded readBounded src/env/env.cpp
# Config::FeatureConfig is a field of the same spelling.
rcall FeatureConfig featureConfig src/env/env.cpp
rcall RunStop runStop src/supervisor/runtime.cpp

# Private data members: a trailing underscore (the constructor's parameter keeps its name).
for name in uuidPattern biosUUID vmUUID sources; do
  rin "$name" "${name}_" src/platform/host_platform.h src/platform/host_platform.cpp
done
existing src/platform/host_platform.h src/platform/host_platform.cpp |
  xargs -r sed -i 's/IdentitySources> sources_)/IdentitySources> sources)/; s/sources_(std::move(sources_))/sources_(std::move(sources))/
    s/own sources_\./own sources./'

# The development stack's scripted agent: file-local functions in camelCase, named so
# that none shadows the C library's listen, send or print-like functions.
agent=tools/devstack/agent_main.cpp
rcall Listen acceptConnections $agent
rcall Send sendMessage $agent
rcall Print printLine $agent
rcall ExpandTimes expandTimes $agent
rcall WaitFor waitFor $agent
rcall Step runStep $agent
rcall RunScript runScript $agent
rcall notify Notify $agent
rcall RegistrationReply registrationReply $agent
rcall Serve serveConnection $agent
