#pragma once
// The network set-up made once at start-up, before the first API request: the dialer, the choice of proxy
// (none, from the environment, or an explicit http/https or socks/socks5 URL) and, on request, the built-in
// root certificates in place of the system's.
#include <memory>
#include <string>
#include <string_view>

#include "net/http_transport.h"
#include "util/error.h"

namespace zurid::net {

// Limits of the HTTP machinery.
struct NetLimits {
  util::Duration connectTimeout = std::chrono::seconds(60);
  util::Duration keepAlive = std::chrono::seconds(60);
  util::Duration tlsHandshakeTimeout = std::chrono::seconds(20);
  util::Duration responseHeaderTimeout = std::chrono::seconds(60);
};

// Whether `path` is a readable PEM file holding at least one certificate. Errors: the reason the
// file cannot be read, or "no PEM certificate".
util::Result<void> CheckCAFile(const std::string& path);

// A new transport (with its own dialer) for `proxyUri` ("" direct, "auto" from the
// environment, else an http, https, socks or socks5 URL). Errors: the URL parser's text, or
// "unknown scheme <scheme>". With overrideRoots the built-in root set is trusted instead of
// the system's; with a caFile the roots in that PEM file instead of either (a file that cannot
// be read or holds no certificate is an error: "ca-file <path>: ..."). Start-up makes one and
// hands it to the API client.
util::Result<std::shared_ptr<Transport>> MakeTransport(const std::string& proxyUri, bool overrideRoots,
                                                       const std::string& caFile = "",
                                                       const NetLimits& limits = {});

// The environment's HTTP proxy for a destination: HTTP_PROXY (else http_proxy) for every
// scheme, unless the host is listed in NO_PROXY (else no_proxy). Read when called.
ProxyFunc HttpProxyFromEnvironment();

// The built-in PEM root set, compiled in from the build machine's CA bundle.
std::string_view BuiltinRootsPEM();

// Loads the built-in roots once per process and returns them; a set in which no certificate
// parses ends the process ("invalid PEM").
std::string_view LoadBuiltinRoots();

}  // namespace zurid::net
