#include "pgsql/digest_bridge.h"

#include "digest/pgsql_digest.h"

namespace zurid::pgsql {

StatementDigest DigestStatement(std::string_view text) {
  thread_local std::string scratch;
  scratch.assign(text);
  StatementDigest d;
  digest::DigestResult r = digest::pgsql::Digest(std::span<char>(scratch.data(), scratch.size()), {}, &d.tags);
  d.digest.assign(r.digest);
  d.verb.assign(r.verb);
  return d;
}

}  // namespace zurid::pgsql
