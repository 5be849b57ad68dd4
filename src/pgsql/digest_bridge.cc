#include "pgsql/digest_bridge.h"

#include "digest/pgsql_digest.h"

namespace zurid::pgsql {

namespace {

void digestInto(std::string_view text, const digest::Settings& settings, StatementDigest& d) {
  // The normaliser works in place and never reads past the length limit plus its 63-byte
  // look-ahead, so the digest string itself takes the bytes it needs and is cut to the digest.
  const int64_t limit = settings.MaxDigestLen();
  const std::size_t need = limit >= 0 && static_cast<uint64_t>(limit) + 63 < text.size()
                               ? static_cast<std::size_t>(limit) + 63
                               : text.size();
  d.digest.assign(text.substr(0, need));
  d.tags.clear();
  digest::DigestResult r =
      digest::pgsql::Digest(settings, std::span<char>(d.digest.data(), d.digest.size()), {}, &d.tags);
  d.verb.assign(r.verb);
  d.digest.resize(r.digest.size());
}

}  // namespace

StatementDigest DigestStatement(std::string_view text, const digest::Settings& settings) {
  StatementDigest d;
  digestInto(text, settings, d);
  if (d.digest.capacity() > 2 * d.digest.size() + 64) d.digest.shrink_to_fit();
  return d;
}

StatementDigest& DigestStatementInScratch(std::string_view text, const digest::Settings& settings) {
  thread_local StatementDigest d;
  digestInto(text, settings, d);
  // A very long statement leaves its buffer behind only until a short one comes.
  if (d.digest.capacity() > (64u << 10) && d.digest.size() < 4096) d.digest.shrink_to_fit();
  return d;
}

}  // namespace zurid::pgsql
