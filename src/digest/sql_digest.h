#pragma once
// SQL normaliser: turns a statement into its digest, the canonical text that names a query
// family (literals become "?", identifiers are folded and masked, value lists collapse). One
// forward pass, in place: the digest is written over the caller's buffer, which is therefore
// lost; callers that need the text afterwards copy it first. Nothing is allocated except the
// strings of the tags found in block comments.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/settings.h"

namespace zurid::digest {

// Option bits of a normalisation. This system always normalises with PgSQL | AnsiQuotes;
// the other bits keep their names and values but change nothing here.
struct SqlDigestFlags {
  static constexpr uint16_t MySQL = 0x0001;
  static constexpr uint16_t PgSQL = 0x0002;
  static constexpr uint16_t AnsiQuotes = 0x0004;
  static constexpr uint16_t StripSelectColumns = 0x0008;
  static constexpr uint16_t StripSelectColumnsOnTruncate = 0x0010;
  static constexpr uint16_t StripUpdateColumns = 0x0020;
  static constexpr uint16_t StripUpdateColumnsOnTruncate = 0x0040;
  static constexpr uint16_t NormalizeTagNames = 0x0080;
  static constexpr uint16_t NormalizeTagValues = 0x0100;

  uint16_t bits = 0;

  constexpr SqlDigestFlags() = default;
  constexpr SqlDigestFlags(uint16_t b) : bits(b) {}  // NOLINT: a flag set reads as its bits
  constexpr bool Has(uint16_t b) const { return (bits & b) != 0; }
  // The names of the set bits among the seven named ones, in bit order, joined by " | ".
  std::string String() const;
};

// A name/value pair from a statement's block comments, both normalised.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct DigestResult {
  std::string_view digest;  // a prefix of the caller's buffer
  std::string_view verb;    // inside digest; empty when the digest has no leading keyword
};

// Normalises query in place under the given settings. tagParamsArr: when its first element is
// exactly two characters, it replaces settings.TagDelimiters() for this call. Tags found are
// appended to *tags (which may be null to ignore them).
DigestResult Digest(const Settings& settings, std::span<char> query, SqlDigestFlags flags,
                    std::span<const std::string> tagParamsArr, std::vector<Tag>* tags);

// The statement's verb from its digest: the first keyword after any leading whitespace, "("
// and "/*!...*/" hints; empty when the digest starts with anything else.
std::string_view getVerb(std::string_view digest);

}  // namespace zurid::digest
