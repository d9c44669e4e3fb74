/*
 * Runs a Server on a loopback port for the lifetime of the wrapper.
 */
#include "testing/test_server.h"

namespace tallowfen::framework::http {

// server_ is declared before status_, so it exists when Start runs.
TestServer::TestServer(const Router& router, ServerOptions options)
    : server_(std::move(options)), status_(server_.Start(router, "127.0.0.1:0")) {}

TestServer::~TestServer() { Stop(); }

std::string TestServer::url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

void TestServer::Stop(std::chrono::milliseconds grace) { server_.Stop(grace); }

}  // namespace tallowfen::framework::http
