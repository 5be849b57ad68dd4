#pragma once
// A loopback HTTPS (or plain HTTP) server standing in for the service's API in tests and
// benchmarks. It records every request (method, target, headers, body with gzip undone) and
// answers through a handler: any status with a JSON body, extra headers, a delay before the
// response header. Certificates come from a test CA made with the openssl command.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zurid::testing {

// A CA and two server certificates (one for 127.0.0.1/localhost, one for another name) in a
// fresh temporary directory; made once per process.
struct TestPKI {
  std::string dir;
  std::string caFile;
  std::string certFile, keyFile;            // valid for 127.0.0.1 and localhost
  std::string wrongCertFile, wrongKeyFile;  // valid for wrong.example only
};
const TestPKI& GetTestPKI();

// Points SSL_CERT_FILE at the test CA (the system's trust lookup then finds it).
void TrustTestCA();

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // gunzipped when Content-Encoding is gzip
  std::string Header(const std::string& lowerName) const;
};

struct Reply {
  Reply(int status = 200, std::string body = "",
        std::vector<std::pair<std::string, std::string>> headers = {},
        std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the response header
  bool closeAfter = false;             // close the connection after answering, without saying so
};

class TestApiServer {
 public:
  enum class Cert { Valid, WrongHost, None };
  explicit TestApiServer(Cert cert = Cert::Valid);
  ~TestApiServer();

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>/api" (or http:// without TLS).
  std::string BaseURI() const;
  void SetHandler(std::function<Reply(const RecordedRequest&)> h);

  std::vector<RecordedRequest> Requests() const;
  size_t Connections() const;
  // Waits until at least n requests arrived; false after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Drops every recorded request.
  void Clear();
  // Stop on destruction even if a reply is being delayed.

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A free TCP (UDP) port on 127.0.0.1 (bound and released; the caller starts its server on it).
int FreePort();
int FreeUdpPort();

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForListener(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A program started by a test and stopped (SIGTERM, then waited for) on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args);
  ~ChildProcess();
  bool Running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// The path of an installed program, empty when absent.
std::string FindProgram(const std::string& name);

}  // namespace zurid::testing
