/*
 * Supplies the client's default Logger, a private subclass whose Log drops every message.
 */
#include "ipc/logger.h"

namespace corvane::ipc {

namespace {
class DiscardLogger final : public Logger {
 public:
  void Log(LogLevel, std::string_view) override {}
};
}  // namespace

std::shared_ptr<Logger> NewDiscardLogger() { return std::make_shared<DiscardLogger>(); }

}  // namespace corvane::ipc
