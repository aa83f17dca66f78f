/*
 * Errors are immutable shared nodes linked to their causes. Wrapping builds a new node that points
 * at the old one, and Is walks that chain comparing node identity or error code. A private error
 * category gives stream timeouts their own code.
 */
#include "core/error.h"

#include <ostream>

namespace corvane {

namespace {
// Text of an empty Error returns a reference to this, so it needs no node.
const std::string kNoError;
}

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}})); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Wrapping an empty cause gives a plain new error whose text is the context alone, with no
  // separator.
  if (!cause) return New(std::string(context));
  std::string text;
  // For example, context "open a" and cause "denied" reserve 6+2+6 bytes and give "open a:
  // denied".
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

Error Error::FromCode(ErrorCode code) {
  return Error(std::make_shared<const Node>(Node{code.message(), nullptr, code}));
}

Error Error::FromCode(ErrorCode code, std::string_view context) { return Wrap(context, FromCode(code)); }

const std::string& Error::Text() const { return node_ ? node_->text : kNoError; }

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

ErrorCode Error::Code() const {
  // Only FromCode sets a code, and such a node has no cause, so the first code found is the one at
  // the bottom of the chain.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return {};
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    // For a target made from a code, any node with an equal code matches, even when it is a
    // different node.
    if (target.node_->code && n->code == target.node_->code) return true;
  }
  return false;
}

bool Is(const Error& err, ErrorCode code) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code == code) return true;
  }
  return false;
}

namespace {
class StreamCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::timeout:
        return "i/o timeout";
    }
    // Values outside the enum fall through the switch to this text.
    return "unknown stream error";
  }
};
}  // namespace

const boost::system::error_category& StreamCategory() {
  static const StreamCategoryImpl category;
  return category;
}

ErrorCode make_error_code(StreamErrc e) { return {static_cast<int>(e), StreamCategory()}; }

// Comparison covers both value and category, so an equal number from another category is not a
// timeout.
bool IsTimeout(ErrorCode code) { return code == make_error_code(StreamErrc::timeout); }

bool IsTimeout(const Error& err) { return Is(err, make_error_code(StreamErrc::timeout)); }

std::ostream& operator<<(std::ostream& os, const Error& err) { return os << (err ? err.Text() : "<nil>"); }

}  // namespace corvane
