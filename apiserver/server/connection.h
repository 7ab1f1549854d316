#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "apiserver/server/engine.h"
#include "apiserver/server/listener.h"
#include "apiserver/server/worker_pool.h"

namespace wxnotice::apiserver::server {

// Serves the requests of one accepted connection, one after another, until
// the peer leaves, a time limit passes or an answer closes it. The socket's
// executor must be a strand of its own; engine, options and pool must
// outlive every connection.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Engine& engine,
                     const ServeOptions& options, WorkerPool& pool);

}  // namespace wxnotice::apiserver::server
