// The collector as an attacker meets it: bodies sent without the token, a page behind the token
// beyond loopback, idle connections by the hundred. Run against the binary itself.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "collect/collector_process.h"
#include "collect/http_server.h"
#include "delivery/api_client.h"

namespace zurid::collect {
namespace {

int connectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One plain HTTP exchange: the request out, everything the server sends until it closes.
std::string httpExchange(int port, const std::string& request) {
  const int fd = connectTcp(port);
  if (fd < 0) return {};
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

constexpr std::size_t k60MB = 60u << 20;

// Announces a 60 MB body and sends as much of it as the server takes; over TLS for the API.
void sendHugeBody(int port, bool tls, const std::string& head) {
  const int fd = connectTcp(port);
  ASSERT_GE(fd, 0);
  const std::string chunk(64 << 10, 'x');
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  auto put = [&](const char* p, std::size_t n) {
    return tls ? SSL_write(ssl, p, static_cast<int>(n)) > 0 : ::send(fd, p, n, MSG_NOSIGNAL) > 0;
  };
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) goto done;
  }
  if (put(head.data(), head.size())) {
    for (std::size_t sent = 0; sent < k60MB && put(chunk.data(), chunk.size()); sent += chunk.size()) {
    }
  }
done:
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
}

long peakRssKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Abuse, BodiesWithoutTheTokenCostNoMemoryAndIdleConnectionsBlockNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::CollectorProcess c;
  ASSERT_NE(c.lines.find('\n'), std::string::npos) << c.Log();
  const std::string apiHead = fmt::format(
      "PUT /api/v2/queries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nContent-Length: {}\r\n\r\n",
      k60MB);
  const std::string webHead = fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", k60MB);
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) clients.emplace_back([&] { sendHugeBody(c.apiPort, true, apiHead); });
  for (int i = 0; i < 16; ++i) clients.emplace_back([&] { sendHugeBody(c.webPort, false, webHead); });
  for (auto& t : clients) t.join();
  const long peak = peakRssKb(c.Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 200 * 1024) << "peak RSS " << peak << " kB";
  std::printf("collector peak RSS after 32 + 16 unauthenticated 60 MB bodies: %ld kB\n", peak);

  // 300 idle connections on each port: the API and the page still answer.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connectTcp(c.apiPort));
    idle.push_back(connectTcp(c.webPort));
  }
  for (int fd : idle) ASSERT_GE(fd, 0);
  const std::string page = httpExchange(c.webPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
  ::setenv("SSL_CERT_FILE", (c.dataDir / "tls" / "ca.pem").c_str(), 1);
  delivery::Client api(c.token, fmt::format("https://127.0.0.1:{}/api", c.apiPort),
                       std::make_shared<net::Transport>(net::TransportOptions{}));
  api.timeout = std::chrono::seconds(20);
  auto r = api.Queries.BulkCreate({{1, 0, "", "SELECT ?"}});
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->msg : "") << c.Log();
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(c.Stop(), 0) << c.Log();
}

TEST(Abuse, ASilentOrSlowClientIsClosedAtItsTimeOut) {
  HttpTimeouts t;
  t.header = std::chrono::seconds(1);
  t.body = std::chrono::seconds(1);
  auto srv = HttpServer::Listen(
      "127.0.0.1:0", nullptr,
      [](const HttpIn&) {
        return HttpOut{200, "text/plain", "ok", {}};
      },
      {}, t);
  ASSERT_TRUE(srv) << srv.error().msg;
  (*srv)->Start();
  for (const std::string sent :
       {"", "GET / HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}) {
    const int fd = connectTcp((*srv)->Port());
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    char buf[256];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "closed by the server: " << sent;
    ::close(fd);
  }
  // A whole request is answered.
  EXPECT_EQ(httpExchange((*srv)->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 200", 0),
            0u);
  (*srv)->Stop();
}

TEST(Abuse, BeyondLoopbackThePageWantsTheTokenAndTheStoreIsPrivate) {
  char tmpl[] = "/tmp/zurid-token-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/token") << "file-token\n";
  const int webPort = testing::FreePort();
  testing::CollectorProcess c({"--token-file", dir + "/token", "--http", fmt::format("0.0.0.0:{}", webPort)});
  ASSERT_NE(c.lines.find('\n'), std::string::npos) << c.Log();
  auto get = [&](const std::string& extra) {
    return httpExchange(webPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
  };
  const std::string anon = get("");
  EXPECT_EQ(anon.rfind("HTTP/1.1 401", 0), 0u) << anon.substr(0, 200);
  EXPECT_NE(anon.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
  EXPECT_EQ(get("Authorization: Bearer collector-test-token\r\n").rfind("HTTP/1.1 401", 0), 0u)
      << "the file's token replaces --token";
  EXPECT_EQ(get("Authorization: Bearer file-token\r\n").rfind("HTTP/1.1 200", 0), 0u);

  const std::string wrong =
      httpExchange(webPort,
                   "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\ntoken=wrong");
  EXPECT_EQ(wrong.rfind("HTTP/1.1 401", 0), 0u) << wrong.substr(0, 200);
  const std::string login =
      httpExchange(webPort,
                   "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: 16\r\n\r\ntoken=file-token");
  ASSERT_EQ(login.rfind("HTTP/1.1 303", 0), 0u) << login.substr(0, 300);
  const auto at = login.find("Set-Cookie: ");
  ASSERT_NE(at, std::string::npos) << login;
  const std::string cookie = login.substr(at + 12, login.find(';', at) - at - 12);
  EXPECT_NE(login.find("HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("file-token"), std::string::npos) << "the cookie is not the token";
  EXPECT_EQ(get("Cookie: " + cookie + "\r\n").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(get("Cookie: zurid_session=00\r\n").rfind("HTTP/1.1 401", 0), 0u);

  struct stat st {};
  ASSERT_EQ(::stat(c.dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((c.dataDir / "collect.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.Stop(), 0) << c.Log();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zurid::collect
