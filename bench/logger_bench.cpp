// The cost of one log line now that every line is synced to disk before the logging
// call returns, next to its floors: the bare append of the same bytes, and the append
// followed by fdatasync without the logger around it.
//
// The files live in a fresh directory under the working directory (the repository when
// run by `make bench`), so the sync meets a real disk; on tmpfs it costs next to nothing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logger/logger.h"

namespace corvane {
namespace {

constexpr std::string_view kLine = "2026-12-14T10:00:00+01:00 [INFO] Session 6f1c2a: accepted stream #42\n";

// A private directory under the working directory, removed at the end of the row.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::current_path() / "logger-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Appends one line per iteration; with sync, each append is followed by fdatasync.
void appendLines(benchmark::State& state, bool sync) {
  ScratchDir dir;
  const std::string file = (dir.path() / "append.log").string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (dir.path().empty() || fd < 0) {
    state.SkipWithError("cannot create a scratch file under the working directory");
    return;
  }
  for (auto _ : state) {
    if (::write(fd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) {
      state.SkipWithError("write failed");
      break;
    }
    if (sync) ::fdatasync(fd);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendLineFloor(benchmark::State& state) { appendLines(state, false); }
BENCHMARK(BM_AppendLineFloor)->Unit(benchmark::kMicrosecond);

void BM_AppendLineWithFdatasync(benchmark::State& state) { appendLines(state, true); }
BENCHMARK(BM_AppendLineWithFdatasync)->Unit(benchmark::kMicrosecond);

// One Infof through a logger with a daily file, standard output discarded.
void BM_LoggerLineSyncedToFile(benchmark::State& state) {
  ScratchDir dir;
  logger::Options options;
  options.serviceName = "corvane-tunnels";
  options.componentName = "corvane-tunnels";
  options.logDir = dir.path().string();
  options.stdoutSink = [](std::string_view) {};
  auto log = logger::Logger::New(std::move(options));
  if (dir.path().empty() || !log.ok()) {
    state.SkipWithError("cannot create a log directory under the working directory");
    return;
  }
  int stream = 0;
  for (auto _ : state) (*log)->Infof("Session {}: accepted stream #{}", "6f1c2a", ++stream);
  (*log)->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLineSyncedToFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
