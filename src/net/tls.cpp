/*
 * Keeps one OpenSSL client context for the whole process, built on first need under a mutex and
 * shared by every connection, and sets the per-connection host check. install_tls_provider and
 * tls_client_context both build it only when none exists; prepare_tls must run on each stream
 * before its handshake, and tls_verify_failure reads OpenSSL's verdict after a handshake has
 * failed.
 */
#include "net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "base/log.hpp"

namespace tarnix {
namespace {

namespace ssl = boost::asio::ssl;

std::mutex g_mutex;
std::unique_ptr<ssl::context> g_context;

// Called with g_mutex held.
void make_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  // A store that cannot be loaded only warns; peer verification is still switched on below.
  if (ec) log_warn(LOG_NET, "the system's certificates could not be loaded: {}", ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  g_context = std::move(ctx);
}

}  // namespace

void install_tls_provider() {
  std::lock_guard lock(g_mutex);
  if (g_context) {
    log_debug(LOG_NET, "a TLS provider was installed already");
    return;
  }
  make_context();
}

ssl::context& tls_client_context() {
  std::lock_guard lock(g_mutex);
  if (!g_context) make_context();
  // The reference outlives the lock because the context, once made, is never replaced.
  return *g_context;
}

Status prepare_tls(ssl::stream<boost::asio::ip::tcp::socket>& stream, const WsUrl& url) {
  SSL* handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  // A wildcard must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // IP literals get no SNI, which carries host names only; they are checked against the
  // certificate's IP entries.
  if (url.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
      return Error("the server's IP address cannot be checked");
    }
  } else {
    if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1)
      return Error("the host name is refused by TLS");
    if (X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) != 1) {
      return Error("the host name cannot be checked");
    }
  }
  return Ok{};
}

std::string tls_verify_failure(ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  const long result = SSL_get_verify_result(stream.native_handle());
  // An empty text means verification was not the reason for the failure.
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace tarnix
