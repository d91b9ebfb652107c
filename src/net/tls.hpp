#pragma once
// The process-wide TLS client set-up: one context for every connection and server check. It verifies the
// server's chain against the system's store (OpenSSL also honours SSL_CERT_FILE), checks the host name (IP
// literals against the certificate's IP names), and speaks TLS 1.2 or newer. There is no way to turn
// verification off.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"
#include "net/ws_url.hpp"

namespace tarnix {

// Installs the process-wide TLS client; a second call logs that it was installed already and changes
// nothing.
void install_tls_provider();

// The installed context (installing it when needed).
boost::asio::ssl::context& tls_client_context();

// Sets the host to check (and SNI for a host name) on one connection before its handshake.
Status prepare_tls(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const WsUrl& url);

// Why the certificate was refused, when that was the failure: OpenSSL's verification text.
std::string tls_verify_failure(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

}  // namespace tarnix
