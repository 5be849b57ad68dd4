// The only translation unit of the agent that includes the HTTP and TLS library headers (they
// are slow to compile); everything else sees the plain types of http_transport.h.
#include "net/http_transport.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <mutex>

namespace zurid::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using util::Fail;

namespace {

// 64 MiB (67,108,864 bytes); exchange fails while reading a response whose body is larger.
constexpr size_t kBodyLimit = 64 << 20;

bool iequals(std::string_view a, std::string_view b) {
  // The casts below matter because std::tolower is undefined for negative char values.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One connection with its own io_context, so running that context drives this connection's
// operations alone. dial sets exactly one of plain and tls. ioc is declared first and so destroyed
// last, after the sockets that refer to it.
struct Conn {
  asio::io_context ioc;
  std::unique_ptr<Tcp::socket> plain;
  std::unique_ptr<ssl::stream<Tcp::socket>> tls;
  // Keeps bytes that arrived beyond what the parser has consumed, such as the start of a body read
  // along with its header; header and body reads must therefore share it.
  beast::flat_buffer buf;
  bool absoluteForm = false;  // plain http through an HTTP proxy
  std::string proxyAuth;
  util::Time idleSince{};
  const std::atomic<bool>* cancelled = nullptr;  // the transport's

  // The TCP socket itself, with or without TLS on top. Closing it aborts pending operations of
  // either kind without a TLS shutdown exchange.
  Tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  void close() {
    boost::system::error_code ig;
    lowest().close(ig);
  }
};

// Why an operation did not complete within its time.
struct Timeout {};

constexpr const char* kCancelledText = "request canceled: the transport was closed";
// How often a pending operation looks whether the transport was closed.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

// Runs one asynchronous operation of the connection to completion, until the deadline or
// until the transport is closed; otherwise the socket is closed, the pending handlers drained,
// and `timeoutText` (or that of the closed transport) returned.
template <class Start>
util::Result<void> runOp(Conn& c, util::Time deadline, const char* timeoutText, Start start) {
  // The completion handler writes to these two locals by reference, so runOp must not return while
  // the handler is still pending.
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // A context that ran out of work in an earlier operation stays stopped, and run_for would return
  // at once without this.
  c.ioc.restart();
  const char* failure = timeoutText;
  for (;;) {
    if (c.cancelled && c.cancelled->load()) {
      failure = kCancelledText;
      break;
    }
    // Waits in steps of at most 100 ms, the last one shortened to the time left: with 250 ms to go
    // the steps are 100, 100 and 50.
    auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCancelCheck);
    if (deadline != kNoDeadline) {
      auto left = deadline - util::SystemNow();
      if (left.count() <= 0) {
        // One last look without waiting, so an operation that is already complete when the
        // deadline passes still counts as done.
        c.ioc.poll();
        break;
      }
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    }
    c.ioc.run_for(slice);
    if (done || c.ioc.stopped()) break;
  }
  if (!done) {
    // Closing the socket makes the pending operation complete with an error; run() then delivers
    // that handler while result and done still exist. Its error code is ignored in favour of the
    // text chosen above.
    c.close();
    c.ioc.restart();
    c.ioc.run();
    return Fail(failure);
  }
  if (result) return Fail(result.message());
  return {};
}

// Unlike Url::HostPort, adds a port only when the URL gave one: host "::1" with port "8080"
// becomes "[::1]:8080", without a port "[::1]".
std::string hostHeader(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) h += ":" + u.port;
  return h;
}

// The request target for an HTTP proxy. User and password of the URL are left out.
std::string absoluteURL(const Url& u) { return u.scheme + "://" + hostHeader(u) + u.RequestTarget(); }

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL:
  // "a:bc" is 4 bytes, so 4 * 2 + 1 = 9. The returned length, 8 here, excludes the NUL, which the
  // resize cuts off.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

namespace {
// Calls f(cert) for every certificate that parses in the PEM text.
template <class F>
size_t forEachCert(std::string_view pem, F f) {
  // The BIO reads straight from pem without copying it, so the text must stay alive until
  // BIO_free; the explicit length means it needs no terminating NUL.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  size_t n = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
      // A block that does not parse is skipped; stop only at the end of the text.
      unsigned long err = ERR_peek_last_error();
      // The error queue belongs to the thread: entries left here would be mistaken for the result
      // of the next parse or of a later TLS call.
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || err == 0) break;
      continue;
    }
    // f only borrows the certificate; to keep it, f must take its own reference before the free
    // below.
    f(cert);
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}
}  // namespace

size_t CountPEMCertificates(std::string_view pem) {
  return forEachCert(pem, [](X509*) {});
}

// State shared by concurrent round trips. mu guards idle and dials; cancelled is atomic because
// runOp polls it without the lock; opts and ctx are set up in the constructor and not changed
// afterwards. A connection in use belongs to its round trip and is not in idle.
struct Transport::Impl {
  TransportOptions opts;
  ssl::context ctx{ssl::context::tls_client};
  std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  size_t dials = 0;
  std::atomic<bool> cancelled{false};

  explicit Impl(TransportOptions o) : opts(std::move(o)) {
    if (!opts.dialer) opts.dialer = Direct();
    // Makes the handshake fail unless the server's chain leads to a trusted root. The roots come
    // from one source: caFile first, then rootsPEM, then the system's. The host name is set per
    // connection in dial.
    ctx.set_verify_mode(ssl::verify_peer);
    if (!opts.caFile.empty()) {
      // Checked by whoever made the options; a file that went meanwhile trusts nothing.
      boost::system::error_code ig;
      ctx.load_verify_file(opts.caFile, ig);
    } else if (opts.rootsPEM.empty()) {
      boost::system::error_code ig;
      ctx.set_default_verify_paths(ig);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
      // The store takes its own reference, so the free in forEachCert does no harm.
      forEachCert(opts.rootsPEM, [&](X509* c) { X509_STORE_add_cert(store, c); });
    }
  }

  // Hands out the most recently used connection and removes it from the pool, so no two requests
  // share one. Those idle for idleConnTimeout or longer are closed on the way; there is no timer,
  // so expiry takes effect at the next lookup of the same key.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = util::SystemNow();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idleSince < opts.idleConnTimeout) return c;
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::unique_ptr<Conn> c) {
    c->idleSince = util::SystemNow();
    std::lock_guard lk(mu);
    auto& q = idle[key];
    // A full queue gives up its oldest connection: with a limit of 2, the third one returned
    // pushes out the first.
    if (q.size() >= opts.maxIdlePerHost) q.pop_front();
    q.push_back(std::move(c));
  }

  util::Result<std::unique_ptr<Conn>> dial(const HttpRequest& req, const std::optional<Url>& proxy,
                                           util::Time deadline) {
    {
      std::lock_guard lk(mu);
      // Counted before the attempt, so failed dials are included.
      ++dials;
    }
    // With a proxy the socket leads to the proxy; the destination is named later, in the CONNECT
    // or in the absolute-form request.
    auto sock = opts.dialer->Dial("tcp", proxy ? proxy->HostPort() : req.url.HostPort(), deadline);
    if (!sock) {
      if (proxy) return Fail("proxyconnect tcp: " + sock.error().msg);
      return std::unexpected(sock.error());
    }
    auto c = std::make_unique<Conn>();
    c->cancelled = &cancelled;
    // assign needs the protocol matching the descriptor, and only the socket itself tells which
    // address family the dialer ended up with.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&ss), &len);
    const Tcp proto = ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4();
    const bool https = req.url.scheme == "https";
    boost::system::error_code ec;
    if (https) {
      c->tls = std::make_unique<ssl::stream<Tcp::socket>>(c->ioc, ctx);
      c->tls->next_layer().assign(proto, sock->get(), ec);
    } else {
      c->plain = std::make_unique<Tcp::socket>(c->ioc);
      c->plain->assign(proto, sock->get(), ec);
    }
    if (ec) return Fail(ec.message());
    // Ownership passes to the asio socket only once assign has succeeded; releasing earlier would
    // leak the descriptor on the error return above.
    sock->release();

    std::string proxyAuth;
    if (proxy && proxy->hasUser) proxyAuth = BasicAuth(proxy->user, proxy->password);
    if (!https) {
      // Plain HTTP: through a proxy the request goes in absolute form; direct it is ready as is.
      if (proxy) {
        c->absoluteForm = true;
        // Kept for exchange, which repeats it on each request. For https it stays empty: the
        // credentials go into the CONNECT alone and do not reach the destination server.
        c->proxyAuth = proxyAuth;
      }
      return c;
    }
    if (proxy) {
      // Tunnel through the proxy before the TLS handshake.
      http::request<http::empty_body> connect{http::verb::connect, req.url.HostPort(), 11};
      connect.set(http::field::host, req.url.HostPort());
      if (!proxyAuth.empty()) connect.set(http::field::proxy_authorization, proxyAuth);
      auto& s = c->tls->next_layer();
      if (auto r = runOp(*c, deadline, "proxyconnect: i/o timeout",
                         [&](auto h) { http::async_write(s, connect, std::move(h)); });
          !r)
        return Fail("proxyconnect: " + r.error().msg);
      http::response_parser<http::empty_body> p;
      // A successful CONNECT response has no body; what follows its header belongs to the tunnel.
      p.skip(true);
      if (auto r = runOp(*c, deadline, "proxyconnect: i/o timeout",
                         [&](auto h) { http::async_read_header(s, c->buf, p, std::move(h)); });
          !r)
        return Fail("proxyconnect: " + r.error().msg);
      if (p.get().result_int() != 200) {
        return Fail("proxyconnect: " + std::to_string(p.get().result_int()) + " " +
                    std::string(p.get().reason()));
      }
      // The same buffer next receives decrypted response bytes, so leftovers from the proxy would
      // be parsed as the start of the server's answer.
      c->buf.consume(c->buf.size());
    }

    SSL* ssl = c->tls->native_handle();
    // Must precede the handshake, which does the checking. An IP literal is matched against the
    // certificate's addresses and sent without SNI, which carries host names only.
    if (ParseIP(req.url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), req.url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, req.url.host.c_str());
      SSL_set1_host(ssl, req.url.host.c_str());
    }
    // Whichever ends first: with a 20 s limit and 5 s left for the request, the handshake gets 5
    // s.
    auto hsDeadline = std::min(deadline, util::SystemNow() + opts.tlsHandshakeTimeout);
    if (auto r = runOp(*c, hsDeadline, "TLS handshake timeout",
                       [&](auto h) { c->tls->async_handshake(ssl::stream_base::client, std::move(h)); });
        !r) {
      // A rejected certificate reaches runOp as a general handshake error; the verify result gives
      // the actual reason. Time-outs and network errors leave it at X509_V_OK and pass through
      // unchanged.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        return Fail("tls: failed to verify certificate: " +
                    std::string(X509_verify_cert_error_string(verify)));
      return std::unexpected(r.error());
    }
    return c;
  }

  // One request on a connection. `fresh` tells whether the failure may be retried on a new
  // connection (nothing of a response arrived on a reused one).
  util::Result<HttpResponse> exchange(Conn& c, const HttpRequest& req, util::Time deadline, bool& retryable) {
    retryable = false;
    http::request<http::string_body> r;
    r.version(11);
    r.method_string(req.method);
    r.target(c.absoluteForm ? absoluteURL(req.url) : req.url.RequestTarget());
    r.set(http::field::host, hostHeader(req.url));
    // insert adds instead of replacing, so a header listed twice is sent twice.
    for (const auto& [k, v] : req.headers) r.insert(k, v);
    if (!c.proxyAuth.empty()) r.set(http::field::proxy_authorization, c.proxyAuth);
    if (req.body) r.body() = *req.body;
    // Derives Content-Length from the body, so it has to come after the body is set.
    r.prepare_payload();

    auto write = [&](auto& s) {
      return runOp(c, deadline, "request time-out exceeded while sending",
                   [&](auto h) { http::async_write(s, r, std::move(h)); });
    };
    if (auto w = c.tls ? write(*c.tls) : write(*c.plain); !w) {
      // A failed write may just mean that the peer closed an idle connection; RoundTrip acts on
      // this only if the connection was reused.
      retryable = true;
      return std::unexpected(w.error());
    }

    http::response_parser<http::string_body> p;
    p.body_limit(kBodyLimit);
    // A HEAD response may announce a Content-Length without sending a body; the parser would
    // otherwise wait for one.
    if (req.method == "HEAD") p.skip(true);
    auto headerDeadline = std::min(deadline, util::SystemNow() + opts.responseHeaderTimeout);
    // Names the limit that applies: with 60 s for the header but 30 s left overall, the request's
    // own deadline is reported.
    const char* headerTimeout = headerDeadline < deadline
                                    ? "timeout awaiting response headers"
                                    : "request time-out exceeded while awaiting headers";
    auto readHeader = [&](auto& s) {
      return runOp(c, headerDeadline, headerTimeout,
                   [&](auto h) { http::async_read_header(s, c.buf, p, std::move(h)); });
    };
    if (auto h = c.tls ? readHeader(*c.tls) : readHeader(*c.plain); !h) {
      // An empty buffer means no byte of a response arrived. A header time-out is excluded, since
      // the server may still be working on the request.
      retryable = c.buf.size() == 0 && h.error().msg != headerTimeout;
      return std::unexpected(h.error());
    }
    // Responses without a body are complete after the header. A body may take until the overall
    // deadline, and a failure here is not retried because retryable is still false.
    if (!p.is_done()) {
      auto readBody = [&](auto& s) {
        return runOp(c, deadline, "request time-out exceeded while reading body",
                     [&](auto h) { http::async_read(s, c.buf, p, std::move(h)); });
      };
      if (auto b = c.tls ? readBody(*c.tls) : readBody(*c.plain); !b) return std::unexpected(b.error());
    }
    auto msg = p.release();
    HttpResponse resp;
    resp.status = static_cast<int>(msg.result_int());
    resp.statusText = std::to_string(resp.status) + " " + std::string(msg.reason());
    for (const auto& f : msg) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    resp.body = std::move(msg.body());
    retryable = msg.keep_alive();  // reused below as "may go back to the pool"
    return resp;
  }
};

Transport::Transport(TransportOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Transport::~Transport() = default;

util::Result<HttpResponse> Transport::RoundTrip(const HttpRequest& req, util::Time deadline) {
  if (req.url.scheme != "http" && req.url.scheme != "https")
    return Fail("unsupported protocol scheme \"" + req.url.scheme + "\"");
  if (req.url.host.empty()) return Fail("no Host in request URL");
  if (impl_->cancelled.load()) return Fail(kCancelledText);
  std::optional<Url> proxy = impl_->opts.proxy ? impl_->opts.proxy(req.url) : std::nullopt;
  std::string key = req.url.scheme + "|" + req.url.HostPort();
  if (proxy) key += "|" + proxy->Redacted();

  for (int attempt = 0;; ++attempt) {
    auto conn = attempt == 0 ? impl_->takeIdle(key) : nullptr;  // a retry always dials afresh
    const bool reused = conn != nullptr;
    if (!conn) {
      auto d = impl_->dial(req, proxy, deadline);
      if (!d) return std::unexpected(d.error());
      conn = std::move(*d);
    }
    bool flag = false;
    auto resp = impl_->exchange(*conn, req, deadline, flag);
    if (resp) {
      // Reached only after the whole response was read; a connection that is not pooled closes
      // when conn goes out of scope.
      if (flag) impl_->putIdle(key, std::move(conn));
      return resp;
    }
    // At most two attempts: if a pooled connection proves dead, attempt 1 dials, and as that
    // connection is not reused its result is final.
    if (!(reused && flag && attempt == 0)) return resp;
  }
}

void Transport::CloseIdleConnections() {
  // Connections in use are unaffected, since takeIdle has removed them from the map.
  std::lock_guard lk(impl_->mu);
  impl_->idle.clear();
}

void Transport::Cancel() {
  // Round trips under way notice the flag in runOp, at the latest after its current 100 ms step.
  impl_->cancelled.store(true);
  CloseIdleConnections();
}

size_t Transport::Dials() const {
  std::lock_guard lk(impl_->mu);
  return impl_->dials;
}

}  // namespace zurid::net
