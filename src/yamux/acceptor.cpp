/*
 * Adapts a yamux session to the StreamAcceptor interface. MakeAcceptor moves the session into a
 * shared wrapper whose three methods forward to it.
 */
#include "yamux/acceptor.h"

namespace corvane::yamux {

namespace {

class SessionAcceptor final : public StreamAcceptor {
 public:
  explicit SessionAcceptor(Session session) : session_(std::move(session)) {}
  Awaitable<Result<Stream>> Accept() override { return session_.Accept(); }
  void Close() override { session_.Close(); }
  bool IsClosed() const override { return session_.IsClosed(); }

 private:
  // The wrapper owns the session, which lives until the last shared_ptr to the acceptor is
  // released.
  Session session_;
};

}  // namespace

std::shared_ptr<StreamAcceptor> MakeAcceptor(Session session) {
  return std::make_shared<SessionAcceptor>(std::move(session));
}

}  // namespace corvane::yamux
