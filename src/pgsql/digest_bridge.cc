#include "pgsql/digest_bridge.h"

#include <openssl/evp.h>

namespace zurid::pgsql {

StatementDigest DigestStatement(std::string_view text, int64_t maxDigestLength) {
  StatementDigest d;
  if (maxDigestLength >= 0 && text.size() > static_cast<uint64_t>(maxDigestLength)) text = text.substr(0, maxDigestLength);
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') c = '?';
    d.digest.push_back(c);
  }
  std::size_t i = 0;
  while (i < d.digest.size() && (d.digest[i] == ' ' || d.digest[i] == '(')) ++i;
  while (i < d.digest.size() && ((d.digest[i] >= 'a' && d.digest[i] <= 'z') || d.digest[i] == '_')) d.verb.push_back(d.digest[i++]);
  return d;
}

uint64_t QueryIdOf(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | md[i];
  return id;
}

}  // namespace zurid::pgsql
