/*
 * Runs an HTTP/1.1 server inside the test process, with TLS from certificates that the openssl
 * command makes. One thread accepts connections and starts a thread for each; that thread reads
 * requests in turn, records them, asks the handler for a reply and writes it. The test and the
 * server's threads meet in Impl, where one mutex guards the changing state and one condition
 * variable announces both new requests and shutdown. Around it are helpers that pick a port, wait
 * for a listener and run a child program.
 */
#include "delivery/test_api_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace zurid::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

// The command goes through the shell unquoted, so paths put into it must hold no spaces or shell
// characters.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<gunzip failed>";
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Each pass offers a fresh 16 KB buffer and keeps the part that was filled. Input cut short ends
  // in Z_BUF_ERROR, not Z_OK, so the loop stops and the marker text is returned instead of half a
  // body.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<gunzip failed>";
}

}  // namespace

const TestPKI& GetTestPKI() {
  // The static's initialiser runs once even when threads race for it. If a command throws, nothing
  // is kept and the next call starts again in a new directory.
  static const TestPKI pki = [] {
    TestPKI p;
    char tmpl[] = "/tmp/zurid-pki-XXXXXX";
    p.dir = ::mkdtemp(tmpl);
    const std::string d = p.dir + "/";
    p.caFile = d + "ca.pem";
    p.certFile = d + "srv.pem";
    p.keyFile = d + "srv.key";
    p.wrongCertFile = d + "wrong.pem";
    p.wrongKeyFile = d + "wrong.key";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "ca.key -out " + p.caFile +
        " -days 2 -subj /CN=zurid-test-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    // Signs with ca.key, so the CA command above must have run first. The names go in through an
    // extension file, which fclose must flush before openssl reads it.
    auto leaf = [&](const std::string& name, const std::string& san, const std::string& cert,
                    const std::string& key) {
      std::FILE* f = std::fopen((d + name + ".ext").c_str(), "w");
      std::fprintf(f, "subjectAltName=%s\nbasicConstraints=CA:FALSE\n", san.c_str());
      std::fclose(f);
      run("openssl req " + ec + " -keyout " + key + " -out " + d + name + ".csr -subj /CN=" + name);
      run("openssl x509 -req -in " + d + name + ".csr -CA " + p.caFile + " -CAkey " + d +
          "ca.key -CAcreateserial -out " + cert + " -days 2 -extfile " + d + name + ".ext");
    };
    leaf("srv", "IP:127.0.0.1,DNS:localhost", p.certFile, p.keyFile);
    leaf("wrong", "DNS:wrong.example", p.wrongCertFile, p.wrongKeyFile);
    return p;
  }();
  return pki;
}

void TrustTestCA() { ::setenv("SSL_CERT_FILE", GetTestPKI().caFile.c_str(), 1); }

std::string RecordedRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

// cert, ctx and listenFd are set before the acceptor thread starts and are read without the lock;
// mu guards the members that change while the threads run.
struct TestApiServer::Impl {
  Cert cert;
  std::unique_ptr<ssl::context> ctx;
  int listenFd = -1;
  std::thread acceptor;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::vector<int> connFds;
  std::vector<std::thread> connThreads;
  size_t connections = 0;
  std::function<Reply(const RecordedRequest&)> handler = [](const RecordedRequest&) {
    return Reply{200, "{}"};
  };

  template <class Stream>
  void serve(Stream& s) {
    // Lives across requests, because a read may already take in the first bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = r.Header("content-encoding") == "gzip" ? gunzip(req.body()) : req.body();
      std::function<Reply(const RecordedRequest&)> h;
      {
        // The request is recorded before it is answered, so WaitForRequests can return while the
        // reply is still to come. The handler is copied out and called without the lock, so it can
        // call this server's methods without a deadlock.
        std::lock_guard lk(mu);
        requests.push_back(r);
        h = handler;
      }
      cv.notify_all();
      Reply reply = h(r);
      if (reply.delay.count() > 0) {
        std::unique_lock lk(mu);
        // Destruction ends the delay at once and drops the reply. Other wake-ups, such as a new
        // request on another connection, leave the deadline as it is.
        if (cv.wait_for(lk, reply.delay, [&] { return stopping; })) return;
      }
      http::response<http::string_body> resp{static_cast<http::status>(reply.status), 11};
      for (const auto& [k, v] : reply.headers) resp.insert(k, v);
      // Set after the handler's headers, so beside a non-empty body it replaces a Content-Type
      // given there.
      if (!reply.body.empty()) resp.set(http::field::content_type, "application/json");
      // A body after a HEAD response would be read by the client as the start of the next
      // response.
      if (req.method() != http::verb::head) resp.body() = reply.body;
      resp.keep_alive(req.keep_alive());
      resp.prepare_payload();
      http::write(s, resp, ec);
      if (ec || !req.keep_alive() || reply.closeAfter) return;
    }
  }

  void handle(int fd) {
    asio::io_context ioc;
    beast::error_code ec;
    if (cert == Cert::None) {
      Tcp::socket sock(ioc);
      sock.assign(Tcp::v4(), fd, ec);
      serve(sock);
      sock.close(ec);
      return;
    }
    ssl::stream<Tcp::socket> s(ioc, *ctx);
    s.next_layer().assign(Tcp::v4(), fd, ec);
    s.handshake(ssl::stream_base::server, ec);
    // A client that rejects the certificate ends here: it is counted in Connections() but leaves
    // nothing in Requests().
    if (!ec) serve(s);
    s.next_layer().close(ec);
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lk(mu);
      // Tested under the same lock that registers the fd, so a connection is either in connFds
      // when the destructor shuts those down or closed right here; none is left with a thread
      // blocked in a read.
      if (stopping) {
        ::close(fd);
        return;
      }
      ++connections;
      connFds.push_back(fd);
      connThreads.emplace_back([this, fd] { handle(fd); });
    }
  }
};

TestApiServer::TestApiServer(Cert cert) : impl_(std::make_unique<Impl>()) {
  impl_->cert = cert;
  if (cert != Cert::None) {
    const auto& pki = GetTestPKI();
    impl_->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->ctx->use_certificate_chain_file(cert == Cert::Valid ? pki.certFile : pki.wrongCertFile);
    impl_->ctx->use_private_key_file(cert == Cert::Valid ? pki.keyFile : pki.wrongKeyFile, ssl::context::pem);
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is zero, so the kernel picks a free port, and getsockname reads it back. The socket
  // listens before the constructor returns, so a client may connect at once.
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(impl_->listenFd, 64) != 0)
    throw std::runtime_error("test server: cannot listen");
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

TestApiServer::~TestApiServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->connFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // The shutdown above makes accept fail, which ends the acceptor. After this join nothing adds to
  // connThreads, so the loop below can walk it without the lock, which connection threads may
  // still need to finish.
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  for (auto& t : impl_->connThreads) t.join();
}

std::string TestApiServer::BaseURI() const {
  return std::string(impl_->cert == Cert::None ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) +
         "/api";
}

void TestApiServer::SetHandler(std::function<Reply(const RecordedRequest&)> h) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(h);
}

std::vector<RecordedRequest> TestApiServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t TestApiServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

bool TestApiServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

void TestApiServer::Clear() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

namespace {
// A port below the kernel's ephemeral range (32768 and up), so that no connection or datagram
// another test sends from an unbound socket takes it between our check and the server's bind;
// the random start keeps tests that pick at the same time apart.
int freeLoopbackPort(int type) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  constexpr int kLow = 20000, kHigh = 32000;
  const int start = std::uniform_int_distribution<int>(kLow, kHigh - 1)(rng);
  for (int i = 0; i < kHigh - kLow; ++i) {
    // Walks the range once from the random start and wraps: with start 31999, i = 1 gives 20000 +
    // 12000 % 12000 = 20000.
    const int port = kLow + (start - kLow + i) % (kHigh - kLow);
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port");
}
}  // namespace

int FreePort() { return freeLoopbackPort(SOCK_STREAM); }
int FreeUdpPort() { return freeLoopbackPort(SOCK_DGRAM); }

bool WaitForListener(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a process we do not control
  }
  return false;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
  // Built before fork: in the child of a threaded process, allocating memory may hang on a lock
  // held by a thread that does not exist there.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  // execv searches no PATH, so path must name the file itself. The constructor does not report a
  // failed exec; the child just exits with 127.
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace zurid::testing
