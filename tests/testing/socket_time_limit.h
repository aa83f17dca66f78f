#pragma once
// A bound on every blocking send and receive of a socket, so that a lost byte fails a
// test's read instead of hanging it.

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace corvane::testing {

void LimitBlockingCalls(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit);

}  // namespace corvane::testing
