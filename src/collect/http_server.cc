/*
 * Serves HTTP over plain TCP or TLS with one event-loop thread and a pool of workers. Listen binds
 * the socket and loads the certificate, Start begins accepting and runs the loop, and Stop closes
 * everything and joins the threads. Each accepted socket becomes a Session that goes round
 * readHead, onHead, onBody and answer until the connection is not kept alive or a step fails, when
 * finish drops it. Only the handler runs on a worker; its result is posted back to the loop, so
 * the set of sessions and the stopping flag need no lock.
 */
#include "collect/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "log/log.h"
#include "net/host_port.h"
#include "net/socket.h"
#include "util/error.h"

namespace zurid::collect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

HttpOut plain(int status, std::string text) {
  return HttpOut{status, "text/plain; charset=utf-8", std::move(text), {}};
}

// Closes a connection; the sessions keep a way to do it from Stop.
struct Closer {
  virtual ~Closer() = default;
  // Virtual so that one set can hold plain and TLS sessions, which are different instantiations of
  // Session.
  virtual void close() = 0;
};

}  // namespace

// State shared by the loop, the workers and the caller of Start and Stop. Members are destroyed in
// reverse order, so ioc, declared before the acceptor, the timer and the sessions, outlives them.
struct HttpServer::Impl {
  int fd = -1;
  int port = 0;
  int family = AF_INET;
  HttpHandler handler;
  HttpGate gate;
  Timeouts timeouts;
  std::unique_ptr<ssl::context> ctx;

  asio::io_context ioc{1};
  std::unique_ptr<Tcp::acceptor> acceptor;  // made once the listening socket is known
  asio::steady_timer retry{ioc};
  // Keeps run() from returning while no operation is pending; Stop releases it once the workers
  // are joined.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  asio::thread_pool workers{kWorkers};
  std::thread loop;
  // Raised in accept() and lowered once per session in finish().
  std::atomic<int> open{0};
  std::set<std::shared_ptr<Closer>> sessions;  // touched on the loop only
  bool stopping = false;                       // loop only
  std::mutex stopMu;
  bool stopped = false;

  void accept();
};

namespace {

// One connection, serving its requests one after another. Each pending operation and each posted
// job captures a shared_ptr to the session, so it lives until its last callback has run, even
// after finish() took it out of the set.
template <class Stream>
class Session final : public Closer, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(HttpServer::Impl& srv, Stream stream) : srv_(srv), stream_(std::move(stream)) {}

  void start() {
    if constexpr (kTls) {
      lowest().expires_after(srv_.timeouts.handshake);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->finish();
                                self->readHead();
                              });
    } else {
      readHead();
    }
  }

  // Makes pending operations end with an error, and their callbacks then call finish(). An error
  // from the shutdown is ignored, since the peer may be gone already.
  void close() override {
    beast::error_code ec;
    lowest().socket().shutdown(Tcp::socket::shutdown_both, ec);
    lowest().close();
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void readHead() {
    // A parser takes one message, so each request needs a new one. buf_ is kept, as it may already
    // hold the first bytes of the next request.
    parser_ = std::make_unique<http::request_parser<http::string_body>>();
    parser_->header_limit(HttpServer::kHeaderLimit);
    // The limit covers operations begun after it, so each stage sets its own before it starts.
    lowest().expires_after(srv_.timeouts.header);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->finish();
                              self->onHead();
                            });
  }

  void onHead() {
    auto& req = parser_->get();
    in_ = HttpIn{};
    in_.method = std::string(req.method_string());
    in_.target = std::string(req.target());
    in_.authorization = std::string(req[http::field::authorization]);
    in_.contentEncoding = std::string(req[http::field::content_encoding]);
    in_.cookie = std::string(req[http::field::cookie]);
    if (auto n = parser_->content_length()) in_.contentLength = *n;
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    // Judged before a byte of the body is read: whoever has no token costs no memory.
    if (srv_.gate.admit) {
      // A refusal must close the connection because the body is still unread: its bytes would
      // otherwise be parsed as the next request.
      if (auto refusal = srv_.gate.admit(in_)) return answer(std::move(*refusal), /*close=*/true);
    }
    const std::size_t limit = srv_.gate.bodyLimit ? srv_.gate.bodyLimit(in_) : HttpServer::kDefaultBodyLimit;
    // An announced length is refused here; a chunked body announces none and is caught by
    // body_limit while it arrives. With the default limit of 1048576, a Content-Length of 1048577
    // gets 413 at once.
    if (in_.contentLength && *in_.contentLength > limit)
      return answer(plain(413, "request body too large\n"), true);
    parser_->body_limit(limit);
    lowest().expires_after(srv_.timeouts.body);
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit)
                         return self->answer(plain(413, "request body too large\n"), true);
                       if (ec) return self->finish();
                       self->onBody();
                     });
  }

  void onBody() {
    in_.body = std::move(parser_->get().body());
    lowest().expires_never();  // the worker may take its time; the client waits for its answer
    // No operation of this session is pending while the worker has it, so in_ can be read there
    // without a lock. Up to kWorkers handlers run at once, so the handler must bear concurrent
    // calls.
    asio::post(srv_.workers, [self = this->shared_from_this()] {
      HttpOut out;
      try {
        out = self->srv_.handler(self->in_);
      } catch (const std::exception& e) {
        // One request's fault is that request's answer, not the end of the collector.
        log::Warn("http: ", self->in_.method, " ", self->in_.target, ": ", e.what());
        out = plain(500, "internal error\n");
      }
      // The stream belongs to the loop thread, so the answer goes back there to be written.
      asio::post(self->srv_.ioc,
                 [self, out = std::move(out)]() mutable { self->answer(std::move(out), false); });
    });
  }

  void answer(HttpOut out, bool close) {
    if (srv_.stopping) return finish();
    res_.emplace(static_cast<http::status>(out.status), 11);
    res_->set(http::field::server, "da-zurid-collect");
    if (!out.contentType.empty()) res_->set(http::field::content_type, out.contentType);
    res_->set(http::field::cache_control, "no-store");
    // Unlike set, insert keeps earlier fields of the same name, so several Set-Cookie headers all
    // go out.
    for (auto& [k, v] : out.headers) res_->insert(k, v);
    if (!head_) res_->body() = std::move(out.body);
    keepAlive_ = keepAlive_ && !close;
    res_->keep_alive(keepAlive_);
    // Derives Content-Length from the body, so it must come after the body is assigned.
    res_->prepare_payload();
    lowest().expires_after(srv_.timeouts.write);
    // The write refers to the message until it completes, so res_ is a member and is reset only in
    // the callback.
    http::async_write(stream_, *res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->res_.reset();
      if (ec || !self->keepAlive_) return self->finish();
      self->readHead();
    });
  }

  void finish() {
    // A second pass would lower open twice and let in more connections than the limit.
    if (done_) return;
    done_ = true;
    close();
    // The set's reference goes here; the callback that led to finish() still holds its own, so the
    // next line may use the members.
    srv_.sessions.erase(this->shared_from_this());
    srv_.open.fetch_sub(1);
  }

  HttpServer::Impl& srv_;
  Stream stream_;
  // Room for a head of 16384 bytes and 4096 more, 20480 in all; a longer body passes through in
  // pieces.
  beast::flat_buffer buf_{HttpServer::kHeaderLimit + 4096};
  std::unique_ptr<http::request_parser<http::string_body>> parser_;  // a new one per request
  std::optional<http::response<http::string_body>> res_;
  HttpIn in_;
  bool keepAlive_ = false;
  bool head_ = false;
  bool done_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, Tcp::socket sock) {
    // Closing the acceptor ends the pending accept with an error; returning here starts no new
    // one.
    if (stopping || !acceptor->is_open()) return;
    if (!ec) {
      if (open.load() >= kMaxConnections) {
        sock.close(ec);  // full: this one goes, the ones being served stay
      } else {
        open.fetch_add(1);
        std::shared_ptr<Closer> s;
        if (ctx) {
          auto t = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
              *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *ctx));
          s = t;
          // Registered before start(), so that Stop can close it during the handshake too.
          sessions.insert(s);
          t->start();
        } else {
          auto t = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(sock)));
          s = t;
          sessions.insert(s);
          t->start();
        }
      }
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of file descriptors: wait for some to come back rather than spin, without holding
      // up the connections being served.
      retry.expires_after(std::chrono::milliseconds(50));
      // Cancelling the timer also runs this callback, so stopping is checked before accepting
      // again.
      retry.async_wait([this](beast::error_code) {
        if (!stopping) accept();
      });
      // The timer calls accept() later; falling through would leave two accepts running side by
      // side.
      return;
    }
    accept();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address, const TlsFiles* tls,
                                                             HttpHandler handler, HttpGate gate,
                                                             Timeouts timeouts) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->gate = std::move(gate);
  impl->timeouts = timeouts;
  if (tls) {
    impl->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
    beast::error_code ec;
    impl->ctx->use_certificate_chain_file(tls->certFile, ec);
    if (!ec) impl->ctx->use_private_key_file(tls->keyFile, ssl::context::pem, ec);
    if (ec) return util::Fail("tls: " + ec.message());
  }
  auto sock = net::ListenTcp(address);
  if (!sock) return std::unexpected(sock.error());
  impl->port = sock->LocalPort();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // The acceptor must be told the protocol of a socket that is already bound, so the family is
  // read back from it.
  impl->family = ss.ss_family;
  beast::error_code ec;
  impl->acceptor = std::make_unique<Tcp::acceptor>(impl->ioc);
  // The acceptor owns the descriptor from here on.
  impl->acceptor->assign(impl->family == AF_INET6 ? Tcp::v6() : Tcp::v4(), sock->get(), ec);
  if (ec) return util::Fail("tcp " + address + ": " + ec.message());
  // Released only after assign succeeded: until then sock is the owner, and afterwards two owners
  // would close the same descriptor.
  impl->fd = sock->release();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Start() {
  impl_->guard.emplace(impl_->ioc.get_executor());
  impl_->accept();
  impl_->loop = std::thread([this] {
    pthread_setname_np(pthread_self(), "collect-http");
    impl_->ioc.run();
  });
}

void HttpServer::Stop() {
  {
    std::lock_guard lk(impl_->stopMu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  if (!impl_->loop.joinable()) {  // never started
    beast::error_code ec;
    impl_->acceptor->close(ec);
    return;
  }
  // The stopping flag, the acceptor and the sessions belong to the loop, so the change is posted
  // there rather than made on the caller's thread.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->stopping = true;
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->retry.cancel();
    // The walk goes over a copy, so an erase from sessions cannot invalidate it.
    for (const auto& s : std::set<std::shared_ptr<Closer>>(impl->sessions)) s->close();
  });
  impl_->workers.join();  // requests being handled finish; their answers find the sockets closed
  // Workers post their answers to the loop, so it must keep running until they are joined; after
  // this, run() returns when the last callbacks are done.
  impl_->guard.reset();
  impl_->loop.join();
}

bool IsLoopbackAddress(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return false;
  const std::string& host = hp->first;
  // An empty host listens on the loopback address (see net::ListenTcp).
  if (host.empty() || host == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  // Other host names are not resolved and count as not loopback.
  return false;
}

}  // namespace zurid::collect
