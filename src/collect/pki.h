#pragma once
// The collector's own certificate authority and server certificate, made on first start under
// the data directory with the openssl command; the agent trusts the CA through SSL_CERT_FILE.
#include <string>

#include "collect/http_server.h"
#include "util/error.h"

namespace zurid::collect {

struct Pki {
  std::string caFile;
  TlsFiles server;
};

// Makes what is missing under <dataDir>/tls; the server certificate names 127.0.0.1,
// localhost and `host` (and is made again when `host` changes).
util::Result<Pki> EnsurePki(const std::string& dataDir, const std::string& host);

}  // namespace zurid::collect
