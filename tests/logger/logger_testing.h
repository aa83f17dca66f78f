#pragma once
// Shared pieces of the logger tests: a settable clock, a captured standard output and
// a fixture with a private temporary directory.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/time.h"
#include "logger/logger.h"
#include "testing/temp_dir.h"

namespace corvane::logger::testing {

// The line a truncated log file starts with, at the time the logger tests' clocks show.
inline constexpr std::string_view kTruncationMarker =
    "2026-12-14T10:00:00Z [WARN] Log file truncated due to size limit\n";

inline Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? t.value() : Time();
}

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time now) : now_(now) {}
  Time Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Set(Time now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

 private:
  mutable std::mutex mutex_;
  Time now_;
};

class CapturedOutput {
 public:
  OutputSink Sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      chunks_.emplace_back(chunk);
    };
  }
  std::vector<std::string> Chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::string Text() const {
    std::string all;
    for (const std::string& c : Chunks()) all += c;
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> chunks_;
};

#ifdef _WIN32
inline constexpr std::string_view kStartNote =
    "Note: Syslog not available on Windows, using file and console logging\n";
#else
inline constexpr std::string_view kStartNote;
#endif

// What a new logger printed after its start note: Windows has no system log, and each
// logger first says so there. The note is checked to come first.
inline std::vector<std::string> ChunksAfterStartNote(const CapturedOutput& out) {
  std::vector<std::string> chunks = out.Chunks();
  if (kStartNote.empty()) return chunks;
  if (chunks.empty() || chunks.front() != kStartNote) {
    ADD_FAILURE() << "the logger's output does not start with its start note: " << out.Text();
    return chunks;
  }
  chunks.erase(chunks.begin());
  return chunks;
}

inline std::string TextAfterStartNote(const CapturedOutput& out) {
  std::string all;
  for (const std::string& c : ChunksAfterStartNote(out)) all += c;
  return all;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The decompressed content of a gzip file, read back with zlib.
inline std::string Gunzip(const std::filesystem::path& path) {
  gzFile in = gzopen(path.string().c_str(), "rb");
  EXPECT_NE(in, nullptr) << path;
  if (in == nullptr) return {};
  std::string content;
  char buf[4096];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "gzread failed for " << path;
  gzclose(in);
  return content;
}

inline int Mode(const std::filesystem::path& path) {
  return static_cast<int>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<corvane::testing::TempDir>("corvane-logger"); }
  void TearDown() override { dir_.reset(); }
  const std::filesystem::path& dir() const { return dir_->Path(); }

 private:
  std::unique_ptr<corvane::testing::TempDir> dir_;
};

}  // namespace corvane::logger::testing
