/*
 * Builds a Transport from the proxy setting, the choice of trusted roots and the time limits.
 * MakeTransport picks either a dialer (direct or SOCKS) or an HTTP proxy function, then the roots.
 * Proxy variables are read while the transport is being built, so later changes to them do not
 * affect it. An unusable HTTP_PROXY is ignored, whereas a bad explicit proxy or CA file is an
 * error.
 */
#include "net/setup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "log/log.h"
#include "util/strings.h"

namespace zurid::net {

namespace {

std::mutex rootMutex;
// Guarded by rootMutex; limits the parse of the built-in list to the first call.
bool certsLoaded = false;

const char* envFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  // An empty variable counts as unset, so HTTP_PROXY="" still lets http_proxy apply.
  if (!v || !*v) v = std::getenv(b);
  return v && *v ? v : nullptr;
}

}  // namespace

std::string_view LoadBuiltinRoots() {
  std::lock_guard lk(rootMutex);
  if (!certsLoaded) {
    certsLoaded = true;
    if (CountPEMCertificates(BuiltinRootsPEM()) == 0) log::Fatal("invalid PEM");
  }
  return BuiltinRootsPEM();
}

ProxyFunc HttpProxyFromEnvironment() {
  const char* raw = envFirst("HTTP_PROXY", "http_proxy");
  if (!raw) return nullptr;
  auto url = ParseURL(raw);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    // A bare "host:port" means an http proxy.
    url = ParseURL(std::string("http://") + raw);
    if (!url || url->host.empty()) return nullptr;
  }
  bool all = false;
  // Used purely to match hosts; its dialers can be null because Dial is not called on it.
  auto noProxy = std::make_shared<PerHost>(nullptr, nullptr);
  if (const char* np = envFirst("NO_PROXY", "no_proxy")) {
    for (auto piece : util::Split(np, ",")) {
      std::string entry(piece);
      while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
      while (!entry.empty() && entry.back() == ' ') entry.pop_back();
      if (entry.empty()) continue;
      if (entry == "*") {
        all = true;
        continue;
      }
      // "db.local:5432" becomes "db.local" and "[::1]:80" becomes "::1", which the next test takes
      // as an address. A bare "::1" is not split.
      if (entry.find('/') == std::string::npos && !ParseIP(entry)) {
        if (auto hp = SplitHostPort(entry)) entry = hp->first;  // the port does not narrow the match
      }
      if (entry.find('/') != std::string::npos || ParseIP(entry)) {
        noProxy->AddFromString(entry);
        continue;
      }
      // "*.example.com" becomes ".example.com".
      if (entry.starts_with("*.")) entry.erase(0, 1);
      // "example.com" and ".example.com" both cover the domain and every name below it.
      noProxy->AddZone(entry);
    }
  }
  // The one proxy serves http and https destinations alike.
  return [proxy = *url, noProxy, all](const Url& dest) -> std::optional<Url> {
    if (all || noProxy->Bypassed(dest.host)) return std::nullopt;
    return proxy;
  };
}

util::Result<void> CheckCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return util::Fail(util::ErrnoText(errno));
  std::stringstream pem;
  pem << in.rdbuf();
  // One certificate that parses is enough. The Transport constructor ignores load errors, so this
  // check is what reports a bad file.
  if (CountPEMCertificates(pem.str()) == 0) return util::Fail("no PEM certificate");
  return {};
}

util::Result<std::shared_ptr<Transport>> MakeTransport(const std::string& proxyUri, bool overrideRoots,
                                                       const std::string& caFile, const NetLimits& limits) {
  std::shared_ptr<const Dialer> direct =
      std::make_shared<DirectDialer>(limits.connectTimeout, limits.keepAlive);
  TransportOptions opts;
  opts.dialer = direct;
  opts.tlsHandshakeTimeout = limits.tlsHandshakeTimeout;
  opts.responseHeaderTimeout = limits.responseHeaderTimeout;

  if (proxyUri == "auto") {
    auto env = FromEnvironment(direct);
    // FromEnvironment returns the same pointer when no SOCKS proxy is named, so a SOCKS variable
    // takes precedence over HTTP_PROXY.
    if (env == direct) {
      opts.proxy = HttpProxyFromEnvironment();
    } else {
      opts.dialer = env;
    }
  } else if (!proxyUri.empty()) {
    auto url = ParseURL(proxyUri);
    if (!url) return std::unexpected(url.error());
    if (url->scheme == "http" || url->scheme == "https") {
      // An explicit proxy applies to every destination; NO_PROXY is not consulted.
      opts.proxy = [u = *url](const Url&) -> std::optional<Url> { return u; };
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto socks = FromURL(*url, direct);
      if (!socks) return std::unexpected(socks.error());
      opts.dialer = *socks;
    } else {
      return util::Fail("unknown scheme " + url->scheme);
    }
  }
  if (overrideRoots) opts.rootsPEM = LoadBuiltinRoots();
  if (!caFile.empty()) {
    if (auto r = CheckCAFile(caFile); !r) return util::Fail("ca-file " + caFile + ": " + r.error().msg);
    opts.caFile = caFile;
  }
  return std::make_shared<Transport>(std::move(opts));
}

}  // namespace zurid::net
