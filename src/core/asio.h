#pragma once
// The parts of Boost.Asio every coroutine of the system uses, under one short name.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"

namespace corvane {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

// co_await op(asio_token) without exceptions: results arrive as a tuple.
inline constexpr auto kUseAwaitableTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace corvane
