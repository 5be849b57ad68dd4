#pragma once
// Secrets in statement texts: the string constant that follows the keyword PASSWORD (ALTER
// ROLE/USER ... [ENCRYPTED] PASSWORD '...', CREATE ROLE/USER/GROUP ... PASSWORD '...', a user
// mapping's password option) is replaced by '***' wherever a full text leaves the agent or is
// kept: samples, the query log, the collector's store. Digests never carry literals.
#include <optional>
#include <string>
#include <string_view>

namespace zurid::digest {

inline constexpr std::string_view kRedacted = "'***'";

// The text with every password literal replaced, or nothing when the text has none (the
// common case costs one scan and no allocation). The text is read as the server's lexer reads
// it: comments (nested /* */ and --), quoted identifiers, '...' with doubled quotes, E'...'
// with backslash escapes, U&'...', $$...$$ and $tag$...$tag$ are each one token; the keyword
// matches in any case and may be separated from its literal by white space and comments. A
// literal cut short (a truncated text) is redacted to the end; a plain literal holding a
// backslash is redacted as far as either reading of the backslash takes it.
std::optional<std::string> RedactPasswords(std::string_view sql);

// RedactPasswords, or the text unchanged.
std::string Redacted(std::string_view sql);

}  // namespace zurid::digest
