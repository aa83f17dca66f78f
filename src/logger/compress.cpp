#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "logger/maintenance.h"
#include "logger/open_flags.h"
#include "logger/posix_file.h"

namespace corvane::logger {

namespace {

// A gzip stream (default compression level) written to a file descriptor.
class GzipWriter {
 public:
  GzipWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    // 15 window bits plus 16 selects the gzip wrapper instead of zlib's.
    initResult_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() {
    if (initResult_ == Z_OK) deflateEnd(&zs_);
  }

  Error Write(const char* data, size_t size) { return run(data, size, Z_NO_FLUSH); }
  // Writes the rest of the compressed data and the gzip trailer.
  Error Finish() { return run(nullptr, 0, Z_FINISH); }

 private:
  Error run(const char* data, size_t size, int flush) {
    if (initResult_ != Z_OK) return zlibError(initResult_);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(size);
    for (;;) {
      unsigned char out[64 * 1024];
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return zlibError(rc);
      const size_t produced = sizeof out - zs_.avail_out;
      if (Error err = WriteAll(fd_, {reinterpret_cast<const char*>(out), produced}, path_)) return err;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return {};
    }
  }

  Error zlibError(int rc) const {
    return Error::New(fmt::format("gzip {}: {}", path_, zs_.msg != nullptr ? zs_.msg : zError(rc)));
  }

  z_stream zs_{};
  int initResult_;
  int fd_;
  std::string path_;
};

Error copyInto(int in, const std::string& inPath, GzipWriter& gz) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", inPath, errno);
    }
    if (n == 0) return {};
    if (Error err = gz.Write(buf, static_cast<size_t>(n))) return err;
  }
}

}  // namespace

void CompressLogFile(const std::string& path, const OutputSink& out) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (!in) {
    out(fmt::format("Warning: Failed to open log file for compression {}: {}\n", path, PathError("open", path, errno)));
    return;
  }
  const std::string gzPath = path + ".gz";
  // Private like the live log it comes from: log lines can carry what only the owner may read.
  UniqueFd gzFile(::open(gzPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | kOpenFlags, 0600));
  if (!gzFile) {
    out(fmt::format("Warning: Failed to create gzip file {}.gz: {}\n", path, PathError("open", gzPath, errno)));
    return;
  }
  {
    GzipWriter gz(gzFile.get(), gzPath);
    if (Error err = copyInto(in.get(), path, gz)) {
      gzFile.reset();
      ::unlink(gzPath.c_str());
      out(fmt::format("Warning: Failed to compress log file {}: {}\n", path, err));
      return;
    }
    if (Error err = gz.Finish()) {
      gzFile.reset();
      ::unlink(gzPath.c_str());
      out(fmt::format("Warning: Failed to finalize gzip for {}: {}\n", path, err));
      return;
    }
  }
  in.reset();
  gzFile.reset();
  ::unlink(path.c_str());  // a file left behind is removed by the retention clean-up
}

}  // namespace corvane::logger
