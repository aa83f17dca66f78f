#pragma once
// The executor under any strands: work that needs its own strand (a long-lived
// connection and everything on it) makes one from this, instead of nesting it inside the
// caller's strand, which would serialise it with everything the caller does.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/asio.h"

namespace corvane {

inline asio::any_io_executor UnstrandedExecutor(asio::any_io_executor executor) {
  for (;;) {
    if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = s->get_inner_executor();
    } else if (auto* p = executor.target<asio::strand<asio::thread_pool::executor_type>>()) {
      return p->get_inner_executor();
    } else if (auto* c = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      return c->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace corvane
