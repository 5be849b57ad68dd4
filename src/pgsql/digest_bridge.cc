#include "pgsql/digest_bridge.h"

#include "digest/pgsql_digest.h"

namespace zurid::pgsql {

StatementDigest DigestStatement(std::string_view text, const digest::Settings& settings) {
  // The normaliser works in place and never reads past the length limit plus its 63-byte
  // look-ahead, so the digest string itself takes the bytes it needs and is cut to the digest.
  const int64_t limit = settings.MaxDigestLen();
  const std::size_t need = limit >= 0 && static_cast<uint64_t>(limit) + 63 < text.size()
                               ? static_cast<std::size_t>(limit) + 63
                               : text.size();
  StatementDigest d;
  d.digest.assign(text.substr(0, need));
  digest::DigestResult r =
      digest::pgsql::Digest(settings, std::span<char>(d.digest.data(), d.digest.size()), {}, &d.tags);
  d.verb.assign(r.verb);
  d.digest.resize(r.digest.size());
  if (d.digest.capacity() > 2 * d.digest.size() + 64) d.digest.shrink_to_fit();
  return d;
}

}  // namespace zurid::pgsql
