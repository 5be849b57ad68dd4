/*
 * Exercises the socket helpers against the real kernel, over loopback and Unix sockets: first the
 * listeners and their exact error texts, then ConnectionThreads running an echo handler. The
 * listener tests depend on whether an earlier listener is still alive or already gone when the
 * next call is made. The server test uses blocking echoes to keep in step with the handler
 * threads, so its counters are settled when they are read.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "net/connection_threads.h"

namespace zurid::net {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zurid-net-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not a
    // literal.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(Listen, InetAddressesAndTheirErrors) {
  // Port 0 lets the kernel pick a free port, which keeps parallel runs from colliding.
  auto tcp = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp) << tcp.error().msg;
  EXPECT_GT(tcp->LocalPort(), 0);
  auto udp = ListenUdp(":0");  // an empty host is the loopback address
  ASSERT_TRUE(udp) << udp.error().msg;
  EXPECT_GT(udp->LocalPort(), 0);

  EXPECT_EQ(ListenTcp("127.0.0.1:http").error().msg, "tcp 127.0.0.1:http: bad port http");
  EXPECT_EQ(ListenUdp("127.0.0.1:65536").error().msg, "udp 127.0.0.1:65536: bad port 65536");
  EXPECT_EQ(ListenTcp("localhost").error().msg, "tcp localhost: address localhost: missing port in address");
  // tcp is still listening here, which is what makes its port taken.
  const std::string taken = "127.0.0.1:" + std::to_string(tcp->LocalPort());
  EXPECT_EQ(ListenTcp(taken).error().msg, "tcp " + taken + ": Address already in use");
}

TEST(Listen, UnixSocketsReplaceOnlyStaleSockets) {
  TempDir dir;
  const std::string path = (dir.path / "ipc").string();
  EXPECT_EQ(DialUnix(path, std::chrono::milliseconds(100)).error().msg,
            "dial unix " + path + ": No such file or directory");
  {
    auto first = ListenUnix(path);
    ASSERT_TRUE(first) << first.error().msg;
  }
  // The file the first listener left behind is replaced; the new one takes connections.
  auto second = ListenUnix(path);
  ASSERT_TRUE(second) << second.error().msg;
  auto conn = DialUnix(path, std::chrono::milliseconds(100));
  ASSERT_TRUE(conn) << conn.error().msg;

  const std::string file = (dir.path / "file").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(ListenUnix(file).error().msg, file + " exists and is not a socket");
  EXPECT_TRUE(fs::exists(file));
}

// Each connection is served on its own thread; Stop wakes the ones still open and joins them all.
TEST(ConnectionThreads, ServesEachConnectionAndStopsTheOpenOnes) {
  auto l = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = l->LocalPort();
  std::atomic<int> served{0}, ended{0};
  ConnectionThreads server(
      std::move(*l),
      [&](const Socket& c) {
        ++served;
        char b[64];
        // An echo until the client goes away, or Stop shuts the connection down.
        for (ssize_t n; (n = ::recv(c.get(), b, sizeof b, 0)) > 0;) ::send(c.get(), b, n, MSG_NOSIGNAL);
        ++ended;
      },
      "test-conn");
  server.Start();
  auto dial = [&] {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  };
  auto echo = [](const Socket& s) {
    char c = 'x';
    EXPECT_EQ(::send(s.get(), &c, 1, 0), 1);
    EXPECT_EQ(::recv(s.get(), &c, 1, 0), 1);
  };
  {
    Socket gone = dial();
    echo(gone);
  }
  Socket kept = dial();
  echo(kept);
  // An echo comes back only after the handler has counted its connection, so both are counted by
  // now without any waiting.
  EXPECT_EQ(served, 2);
  EXPECT_FALSE(server.Stopping());
  server.Stop();
  EXPECT_TRUE(server.Stopping());
  // With the threads joined, both handlers have passed ++ended, whether the client left or Stop
  // shut the connection down.
  EXPECT_EQ(ended, 2);
  char c;
  EXPECT_EQ(::recv(kept.get(), &c, 1, 0), 0);  // the server's side was shut down
}

}  // namespace
}  // namespace zurid::net
