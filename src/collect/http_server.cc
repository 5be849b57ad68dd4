#include "collect/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "collect/udp_receiver.h"
#include "log/log.h"

namespace zurid::collect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kMaxBody = 64 << 20;
}

struct HttpServer::Impl {
  int fd = -1;
  int port = 0;
  int family = AF_INET;
  HttpHandler handler;
  std::unique_ptr<ssl::context> ctx;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<int, std::thread> conns;  // fd → its task
  std::vector<std::thread> finished;

  template <class Stream>
  void serve(Stream& s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      beast::error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      HttpIn in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      in.authorization = std::string(req[http::field::authorization]);
      in.contentEncoding = std::string(req[http::field::content_encoding]);
      in.body = std::move(req.body());
      HttpOut out;
      try {
        out = handler(in);
      } catch (const std::exception& e) {
        // One request's fault is that request's answer, not the end of the collector.
        log::Warn("http: ", in.method, " ", in.target, ": ", e.what());
        out = HttpOut{500, "text/plain; charset=utf-8", "internal error\n"};
      }
      http::response<http::string_body> resp{static_cast<http::status>(out.status), 11};
      resp.set(http::field::server, "da-zurid-collect");
      if (!out.contentType.empty()) resp.set(http::field::content_type, out.contentType);
      resp.set(http::field::cache_control, "no-store");
      if (req.method() != http::verb::head) resp.body() = std::move(out.body);
      resp.keep_alive(req.keep_alive());
      resp.prepare_payload();
      http::write(s, resp, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void handle(int cfd) {
    // A client that goes silent does not hold a task for ever.
    timeval tv{60, 0};
    ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Asio owns a duplicate; the original number stays ours until the task is off the table,
    // so a new connection can never get the same number while this one is still listed.
    const int own = ::fcntl(cfd, F_DUPFD_CLOEXEC, 0);
    asio::io_context ioc;
    beast::error_code ec;
    const auto proto = family == AF_INET6 ? tcp::v6() : tcp::v4();
    if (!ctx) {
      tcp::socket sock(ioc);
      sock.assign(proto, own, ec);
      if (!ec) serve(sock);
      sock.close(ec);
    } else {
      ssl::stream<tcp::socket> s(ioc, *ctx);
      s.next_layer().assign(proto, own, ec);
      if (!ec) s.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(s);
      s.next_layer().close(ec);
    }
    std::lock_guard lk(mu);
    auto it = conns.find(cfd);
    if (it != conns.end()) {
      finished.push_back(std::move(it->second));
      conns.erase(it);
    }
    ::close(cfd);
    cv.notify_all();
  }

  void acceptLoop() {
    for (;;) {
      const int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::lock_guard lk(mu);
          if (stopping) return;
          continue;
        }
        return;
      }
      std::unique_lock lk(mu);
      for (auto& t : finished) t.join();
      finished.clear();
      cv.wait(lk, [&] { return stopping || conns.size() < static_cast<std::size_t>(kMaxConnections); });
      if (stopping) {
        ::close(cfd);
        return;
      }
      conns.emplace(cfd, std::thread([this, cfd] { handle(cfd); }));
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address, const TlsFiles* tls,
                                                             HttpHandler handler) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  if (tls) {
    impl->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
    beast::error_code ec;
    impl->ctx->use_certificate_chain_file(tls->certFile, ec);
    if (!ec) impl->ctx->use_private_key_file(tls->keyFile, ssl::context::pem, ec);
    if (ec) return util::Fail("tls: " + ec.message());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp->port);
  if (int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return util::Fail("tcp " + address + ": " + gai_strerror(rc));
  impl->family = res->ai_family;
  impl->fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (impl->fd >= 0) ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (impl->fd < 0 || ::bind(impl->fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(impl->fd, 128) != 0) {
    const std::string m = std::strerror(errno);
    ::freeaddrinfo(res);
    if (impl->fd >= 0) ::close(impl->fd);
    return util::Fail("tcp " + address + ": " + m);
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  Stop();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Start() {
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

void HttpServer::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (auto& [cfd, _] : impl_->conns) ::shutdown(cfd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->conns.empty(); });
  for (auto& t : impl_->finished) t.join();
  impl_->finished.clear();
}

}  // namespace zurid::collect
