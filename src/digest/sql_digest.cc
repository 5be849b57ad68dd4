#include "digest/sql_digest.h"

#include <string.h>  // memmem

#include <array>
#include <cstring>

namespace zurid::digest {
namespace {

// ---- character classes ----

enum : uint8_t {
  kSpace = 1,       // value 32 or less
  kWord = 2,        // letter, digit, '_'
  kAlnum = 4,       // letter, digit
  kDigit = 8,       // 0-9
  kHex = 16,        // 0-9 a-f A-F
  kHexLetter = 32,  // a-f A-F
  kUpper = 64,      // A-Z
  kCut = 128,       // a-z 0-9 '_' '?': what the length cut-back walks over
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t v = 0;
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
    if (c <= 32) v |= kSpace;
    if (lower || upper || digit || c == '_') v |= kWord;
    if (lower || upper || digit) v |= kAlnum;
    if (digit) v |= kDigit;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHex;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHexLetter;
    if (upper) v |= kUpper;
    if (lower || digit || c == '_' || c == '?') v |= kCut;
    t[c] = v;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

// A letter lower-cased; 0 for any other byte. One lookup per byte where words are copied.
constexpr std::array<uint8_t, 256> makeLetterLower() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c | 0x20);
  return t;
}
constexpr std::array<uint8_t, 256> kLetterLower = makeLetterLower();

inline bool is(uint8_t c, uint8_t cls) { return (kClass[c] & cls) != 0; }
inline bool isSpace(uint8_t c) { return c <= 32; }
inline bool isLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
inline uint8_t lower(uint8_t c) { return is(c, kUpper) ? static_cast<uint8_t>(c | 0x20) : c; }

bool equalFoldAscii(const uint8_t* p, std::string_view s) {
  for (size_t k = 0; k < s.size(); ++k)
    if (lower(p[k]) != lower(static_cast<uint8_t>(s[k]))) return false;
  return true;
}

// Deeper sub-selects than this are read by the ordinary rules instead of a nested scan, so
// that an adversarial statement cannot exhaust the stack. The default length limit (2048)
// never reaches it: each level costs at least seven bytes of input.
constexpr int kMaxNesting = 512;

// Tag name/value normalisation: letters lower-cased, [a-z0-9_] kept, any other byte becomes
// one '_' (none at the start, none after another '_').
std::string normalizeTagText(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    uint8_t c = p[k];
    if (is(c, kUpper)) {
      out.push_back(static_cast<char>(c | 0x20));
    } else if (is(c, kWord)) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

// One scan over a buffer. The digest is written at j over the bytes already read at i (j never
// passes i), so the buffer holds the digest's prefix at the end. A nested scan (a parenthesised
// sub-select) works on the tail of the same buffer starting at the sub-select's first word.
class Scanner {
 public:
  Scanner(uint8_t* q, int64_t n, const Settings& s, uint8_t sep, uint8_t split, std::vector<Tag>* tags,
          bool stopAtClosingParen, int nesting)
      : q_(q), s_(s), sep_(sep), split_(split), tags_(tags), nested_(stopAtClosingParen), nesting_(nesting) {
    int64_t limit = s.MaxDigestLen();
    L_ = n < limit ? n : limit;
    B_ = n > limit + 63 ? limit + 63 : n;
  }

  // Runs the scan; returns the digest length.
  int64_t run();

  bool haveClosingParen() const { return haveClosingParen_; }
  int64_t consumed() const { return consumed_; }

 private:
  void put(uint8_t c) { q_[j_++] = c; }
  bool endsWith(std::string_view tok) const {
    return j_ >= static_cast<int64_t>(tok.size()) &&
           std::memcmp(q_ + j_ - static_cast<int64_t>(tok.size()), tok.data(), tok.size()) == 0;
  }
  void skipSpaces(int64_t end) {
    while (i_ < end && isSpace(q_[i_])) ++i_;
  }

  int64_t stringLiteralLen(int64_t p0, uint8_t quote) const;
  int64_t dollarQuoteLen(int64_t p0) const;
  int64_t numberLen(int64_t p0, bool* sign) const;
  bool hexLookahead(int64_t p, int64_t end) const;
  void maskedRun(int64_t end);
  // A collapsible prefix at i: most words start with none of the prefixes' first bytes, and
  // that is checked here, inline, for every word.
  bool tryPrefix(int64_t limit, int64_t wordEnd) {
    return i_ < limit && s_.PrefixMayStartWith(lower(q_[i_])) && collapsePrefix(limit, wordEnd);
  }
  bool collapsePrefix(int64_t limit, int64_t wordEnd);
  void word();
  void quotedIdentifier();
  void number(int64_t len, bool sign);
  void blockComment();
  void skipComment();
  void parseTags(int64_t b0, int64_t b1);
  void lineComment();
  // Returns true when a nested scan ended at its closing parenthesis.
  bool punctuation();
  void inList();
  void tupleList();
  void arrayList();
  void subSelect(int64_t start, int64_t jw);

  uint8_t* q_;
  const Settings& s_;
  uint8_t sep_, split_;
  std::vector<Tag>* tags_;
  bool nested_;
  int nesting_;
  int64_t L_ = 0, B_ = 0;
  int64_t i_ = 0, j_ = 0;
  int level_ = 0;
  bool haveClosingParen_ = false;
  int64_t consumed_ = 0;
};

// Length of the quoted text starting with the quote at p0, read up to B. A quote preceded by an
// odd run of backslashes is escaped; a quote followed (after whitespace) by another quote
// continues the literal, so doubled quotes and adjacent literals are one.
int64_t Scanner::stringLiteralLen(int64_t p0, uint8_t quote) const {
  if (B_ - p0 < 3) return B_ - p0;
  int64_t k = p0 + 1;
  for (;;) {
    const void* f = k < B_ ? std::memchr(q_ + k, quote, static_cast<size_t>(B_ - k)) : nullptr;
    if (f == nullptr) return B_ - p0;
    int64_t p = static_cast<const uint8_t*>(f) - q_;
    int64_t b = p - 1;
    while (b > p0 && q_[b] == '\\') --b;
    if (((p - 1 - b) & 1) != 0) {
      k = p + 1;
      continue;
    }
    int64_t w = p + 1;
    while (w < B_ && isSpace(q_[w])) ++w;
    if (w >= B_ - 1) return p + 1 - p0;
    if (q_[w] == quote) {
      k = w + 1;
      continue;
    }
    return p + 1 - p0;
  }
}

// "$tag$ ... $tag$": the opening tag runs to the next '$'; the literal ends after the tag's next
// occurrence. Without either, the literal runs to L.
int64_t Scanner::dollarQuoteLen(int64_t p0) const {
  int64_t from = p0 + 1;
  const void* f = from < B_ ? std::memchr(q_ + from, '$', static_cast<size_t>(B_ - from)) : nullptr;
  if (f == nullptr) return L_ - p0;
  int64_t tagEnd = static_cast<const uint8_t*>(f) - q_ + 1;
  int64_t tagLen = tagEnd - p0;
  if (B_ - tagEnd < tagLen) return L_ - p0;
  const void* e = memmem(q_ + tagEnd, static_cast<size_t>(B_ - tagEnd), q_ + p0, static_cast<size_t>(tagLen));
  if (e == nullptr) return L_ - p0;
  return static_cast<const uint8_t*>(e) - q_ + tagLen - p0;
}

// Length of a numeric literal at p0 (read up to B), or 0 when the bytes there are not one.
int64_t Scanner::numberLen(int64_t p0, bool* sign) const {
  int64_t k = p0;
  *sign = false;
  if (q_[k] == '+' || q_[k] == '-') {
    *sign = true;
    ++k;
  }
  if (k + 1 < B_ && q_[k] == '0' && (q_[k + 1] == 'x' || q_[k + 1] == 'b')) {
    k += 2;
    while (k < B_ && is(q_[k], kHex)) ++k;
  } else {
    int64_t digits = 0;
    while (k < B_ && is(q_[k], kDigit)) ++k, ++digits;
    if (k < B_ && q_[k] == '.') {
      // "t.5": a leading dot right after a word or "?" is a qualifier, not a fraction.
      if (k == p0 && j_ > 0 && (q_[j_ - 1] == '?' || is(q_[j_ - 1], kWord))) return 0;
      ++k;
      while (k < B_ && is(q_[k], kDigit)) ++k, ++digits;
    }
    if (digits == 0) return 0;
    if (k < B_ && (q_[k] == 'e' || q_[k] == 'E')) {
      ++k;
      if (k < B_ && (q_[k] == '+' || q_[k] == '-')) ++k;
      while (k < B_ && is(q_[k], kDigit)) ++k;
    }
  }
  if (k < B_ && is(q_[k], kWord)) return 0;
  return k - p0;
}

void Scanner::number(int64_t len, bool sign) {
  if (sign) {
    uint8_t c = q_[i_];
    // The sign is an operator only after an operand ("a-1", "5 +3"); otherwise it belongs to
    // the literal and disappears with it.
    bool operand = j_ > 0 && (q_[j_ - 1] == '?' || q_[j_ - 1] == '_' || isLower(q_[j_ - 1]) ||
                              (j_ > 1 && q_[j_ - 1] == ' ' && q_[j_ - 2] == '?'));
    if (operand) put(c);
  }
  if (j_ < L_) put('?');
  i_ += len;
}

// A run of hex letters at p followed by a digit.
bool Scanner::hexLookahead(int64_t p, int64_t end) const {
  while (p < end && is(q_[p], kHexLetter)) ++p;
  return p < end && is(q_[p], kDigit);
}

// A digit (or a hex-letter run after '_') masks the hex run that starts there, and merges with
// the hex digits or "?" that the digest already ends with when either side is longer than one.
void Scanner::maskedRun(int64_t end) {
  int64_t s = 0;
  while (i_ + s < end && is(q_[i_ + s], kHex)) ++s;
  int64_t u = 0;
  while (u < j_ && (is(q_[j_ - 1 - u], kHex) || q_[j_ - 1 - u] == '?')) ++u;
  if (u >= 2 || s >= 2) {
    j_ -= u;
  } else if (u == 1 && q_[j_ - 1] == '?') {
    j_ -= 1;
  }
  put('?');
  i_ += s;
}

// A collapsible prefix at i: write it as configured and mask the rest of the word.
// The prefix must end before limit; the masked rest is read up to wordEnd.
bool Scanner::collapsePrefix(int64_t limit, int64_t wordEnd) {
  for (const std::string& p : s_.CollapsibleIdPrefix()) {
    int64_t len = static_cast<int64_t>(p.size());
    if (i_ + len < limit && equalFoldAscii(q_ + i_, p)) {
      i_ += len;
      for (char c : p) put(static_cast<uint8_t>(c));
      int64_t k = i_;
      while (i_ < wordEnd && is(q_[i_], kWord)) ++i_;
      if (i_ > k) put('?');
      return true;
    }
  }
  return false;
}

void Scanner::word() {
  if (tryPrefix(L_, B_)) return;
  const int64_t j0 = j_;
  // Most of a statement's bytes are letters of words: a run of them is copied in a tight loop,
  // lower-cased. A digit, or a run of hex letters after '_' that a digit follows, is masked; '_'
  // is copied on its own, so that the letter after it is looked at. The positions are locals:
  // the bytes are written through a uint8_t pointer, which may alias the scanner's own fields.
  uint8_t* const q = q_;
  const int64_t end = B_;
  int64_t i = i_, j = j_;
  while (i < end) {
    const uint8_t c = q[i];
    const uint8_t cls = kClass[c];
    if ((cls & kWord) == 0) break;
    if ((cls & kDigit) != 0 ||
        ((cls & kHexLetter) != 0 && i > 0 && q[i - 1] == '_' && hexLookahead(i, end))) {
      i_ = i;
      j_ = j;
      maskedRun(end);
      i = i_;
      j = j_;
      continue;
    }
    static_assert(kUpper >> 1 == 0x20, "an upper-case letter's class bit shifts to its lower-case bit");
    q[j++] = static_cast<uint8_t>(c | ((cls & kUpper) >> 1));
    ++i;
    if (c == '_') continue;
    // The letters that follow: none of them comes after '_'. The digest runs `behind` the input.
    const int64_t behind = i - j;
    while (i < end) {
      const uint8_t l = kLetterLower[q[i]];
      if (l == 0) break;
      q[i - behind] = l;
      ++i;
    }
    j = i - behind;
  }
  i_ = i;
  j_ = j;
  // "= null" compares with NULL the way "= 1" compares with a value.
  if ((j_ > 5 && endsWith("=null")) || (j_ > 6 && endsWith("= null"))) {
    j_ -= 4;
    put('?');
  }
  // START_REPLICATION's position argument is a value; "SLOT name" is not.
  if (j_ - j0 == 17 && std::memcmp(q_ + j0, "start_replication", 17) == 0) {
    int64_t k = i_;
    while (k < B_ && isSpace(q_[k])) ++k;
    int64_t r0 = k;
    while (k < B_ && !isSpace(q_[k])) ++k;
    // " ?" must fit over the bytes it replaces: a statement that starts with the keyword glued
    // to a one-byte argument ("START_REPLICATION;") has no room for it in place, and writing
    // it anyway would overwrite input not yet read. The argument is then read normally.
    if (k > r0 && !(k - r0 == 4 && equalFoldAscii(q_ + r0, "slot")) && j_ + 2 <= k) {
      i_ = k;
      put(' ');
      put('?');
    }
  }
  if (j_ > L_) {
    do {
      --j_;
      if (!is(q_[j_], kCut)) break;
    } while (j_ > 1);
  }
  if (j_ > j0 && j0 > 0 && j_ - j0 == 6 && std::memcmp(q_ + j0 - 1, "(select", 7) == 0 &&
      nesting_ < kMaxNesting) {
    subSelect(i_ - 6, j0);
  }
}

// Normalises the sub-select whose first word starts at input position start, writes its digest
// at jw and resumes after its closing parenthesis.
void Scanner::subSelect(int64_t start, int64_t jw) {
  // The digest written so far may already cover the first bytes of the word (j runs behind i
  // by less than its length); put the word back so that the nested scan reads it. Those digest
  // bytes lie at or after jw and are about to be replaced anyway.
  std::memcpy(q_ + start, "select", 6);
  Scanner sub(q_ + start, B_ - start, s_, sep_, split_, tags_, true, nesting_ + 1);
  int64_t len = sub.run();
  j_ = jw;
  if (jw + len <= L_) {
    std::memmove(q_ + j_, q_ + start, static_cast<size_t>(len));
    j_ += len;
    if (sub.haveClosingParen() && j_ < L_) put(')');
  }
  i_ = start + sub.consumed() + 1;
}

void Scanner::quotedIdentifier() {
  int64_t end = i_ + stringLiteralLen(i_, '"');
  put('"');
  ++i_;
  int64_t j1 = j_;
  bool partStart = true;
  while (i_ < end) {
    if (partStart) {
      partStart = false;
      if (tryPrefix(end, end)) continue;
    }
    uint8_t c = q_[i_];
    if (is(c, kDigit) || (is(c, kHexLetter) && i_ > 0 && q_[i_ - 1] == '_' && hexLookahead(i_, end))) {
      maskedRun(end);
      continue;
    }
    if (c == '.') partStart = true;
    put(lower(c));
    ++i_;
  }
  if (j_ > L_) j_ = j1;
}

// Tags in a block comment body [b0, b1): name<sep>value pairs separated by split bytes.
void Scanner::parseTags(int64_t b0, int64_t b1) {
  if (b1 - b0 < 3 || tags_ == nullptr) return;
  int64_t end = isSpace(q_[b1 - 1]) ? b1 - 1 : b1;
  int64_t r = b0;
  while (r < end) {
    const void* f = std::memchr(q_ + r, sep_, static_cast<size_t>(end - r));
    if (f == nullptr) return;
    int64_t s = static_cast<const uint8_t*>(f) - q_;
    if (s == r) return;
    int64_t nb = s;
    while (nb > r && is(q_[nb - 1], kWord)) --nb;
    if (nb == s) {
      r = s + 1;
      continue;
    }
    int64_t v0 = s + 1;
    if (v0 < end && q_[v0] == sep_) {
      r = s + 2;
      continue;
    }
    const void* g = v0 < end ? std::memchr(q_ + v0, split_, static_cast<size_t>(end - v0)) : nullptr;
    int64_t v1 = g == nullptr ? end : static_cast<const uint8_t*>(g) - q_;
    if (v1 > v0) {
      std::string name = normalizeTagText(q_ + nb, static_cast<size_t>(s - nb));
      std::string value = normalizeTagText(q_ + v0, static_cast<size_t>(v1 - v0));
      if (!name.empty() && !value.empty() && !s_.IsBlacklistedTag(name))
        tags_->push_back(Tag{std::move(name), std::move(value)});
    }
    r = v1 + 1;
  }
}

// Skips a "/*" comment at i (to the first "*/", or to the end), collecting its tags unless it
// is a "/*!" hint.
void Scanner::skipComment() {
  int64_t from = i_ + 2;
  const void* e = from < B_ ? memmem(q_ + from, static_cast<size_t>(B_ - from), "*/", 2) : nullptr;
  if (e == nullptr) {
    i_ = B_;
    return;
  }
  int64_t close = static_cast<const uint8_t*>(e) - q_;
  if (!(from < close && q_[from] == '!')) parseTags(from, close);
  i_ = close + 2;
}

void Scanner::blockComment() {
  if (i_ + 2 < L_ && q_[i_ + 2] == '!') {
    // A hint: kept, its content normalised like any text, its "*/" copied later.
    put('/');
    put('*');
    put('!');
    i_ += 3;
    return;
  }
  skipComment();
  if (i_ < B_ && isSpace(q_[i_]) && j_ > 0 && q_[j_ - 1] != ' ') put(' ');
}

void Scanner::lineComment() {
  int64_t from = i_ + 2;
  const void* nl = from < L_ ? std::memchr(q_ + from, '\n', static_cast<size_t>(L_ - from)) : nullptr;
  if (nl == nullptr) {
    i_ = L_;
    return;
  }
  i_ = static_cast<const uint8_t*>(nl) - q_ + 1;
  skipSpaces(L_);
}

// IN (...): a list of literals collapses to one "?", plain names stay (joined).
void Scanner::inList() {
  bool marked = false;
  while (i_ < L_) {
    uint8_t c = q_[i_];
    if (isSpace(c)) {
      ++i_;
      continue;
    }
    if (c == '/' && i_ + 1 < L_ && q_[i_ + 1] == '*') {
      skipComment();
      continue;
    }
    if (c == '\'') {
      i_ += stringLiteralLen(i_, '\'');
      marked = true;
      continue;
    }
    if (is(c, kDigit) || c == '+' || c == '-' || c == '.') {
      bool sign;
      if (int64_t n = numberLen(i_, &sign)) {
        i_ += n;
        marked = true;
        continue;
      }
    }
    if (c == '?' || c == ',') {
      ++i_;
      marked = true;
      continue;
    }
    if (c == '$' && i_ + 1 < B_ && is(q_[i_ + 1], kDigit)) {
      ++i_;
      while (i_ < B_ && is(q_[i_], kDigit)) ++i_;
      marked = true;
      continue;
    }
    if (c == '(') {
      // "($1)" as some drivers write placeholders.
      int64_t k = i_ + 1;
      while (k < B_ && isSpace(q_[k])) ++k;
      if (k + 1 < B_ && q_[k] == '$' && is(q_[k + 1], kDigit)) {
        ++k;
        while (k < B_ && is(q_[k], kDigit)) ++k;
        while (k < B_ && isSpace(q_[k])) ++k;
        if (k < B_ && q_[k] == ')') {
          i_ = k + 1;
          marked = true;
          continue;
        }
      }
    }
    if (is(c, kAlnum) && !is(c, kDigit)) {
      int64_t r0 = i_;
      while (i_ < L_ && is(q_[i_], kWord)) ++i_;
      int64_t len = i_ - r0;
      if (!marked && len == 6 && equalFoldAscii(q_ + r0, "select") && nesting_ < kMaxNesting) {
        subSelect(r0, j_);
        return;
      }
      if (len == 4 && equalFoldAscii(q_ + r0, "null")) {
        marked = true;
        continue;
      }
      std::memmove(q_ + j_, q_ + r0, static_cast<size_t>(len));
      j_ += len;
      continue;
    }
    if (c == ')') {
      if (marked) put('?');
      put(')');
      ++i_;
      return;
    }
    break;
  }
  if (marked) put('?');
}

// VALUES (...), (...) and FIELD(...): any non-empty tuple becomes "(?)", and further tuples
// separated by commas are swallowed.
void Scanner::tupleList() {
  int depth = 1;
  bool empty = true, comma = false, stopped = false;
  while (i_ < L_) {
    uint8_t c = q_[i_];
    if (c == '\'') {
      i_ += stringLiteralLen(i_, '\'');
      empty = false;
      continue;
    }
    if (c == '/' && i_ + 1 < L_ && q_[i_ + 1] == '*') {
      skipComment();
      continue;
    }
    if (c == '(') {
      if (depth >= 1) {
        ++depth;
      } else {
        depth = 1;
        comma = false;
      }
      ++i_;
      continue;
    }
    if (c == ')') {
      if (depth == 0) {
        stopped = true;
        break;
      }
      --depth;
      ++i_;
      continue;
    }
    if (c == ',') {
      comma = depth == 0;
      ++i_;
      continue;
    }
    if (isSpace(c)) {
      ++i_;
      continue;
    }
    bool operand = is(c, kWord) || c == '=' || c == '>' || c == '<' || c == '+' || c == '-' || c == '*' ||
                   c == '%' || c == '/' || (c == '!' && i_ + 1 < B_ && q_[i_ + 1] == '=');
    if (depth == 0) {
      if (operand) {
        stopped = true;
        break;
      }
    } else {
      empty = false;
    }
    ++i_;
  }
  bool spaceBefore = stopped && i_ > 0 && isSpace(q_[i_ - 1]);
  if (!empty && j_ < L_) put('?');
  if (j_ < L_) put(')');
  if (comma && j_ < L_) put(',');
  if (spaceBefore) put(' ');
}

// ARRAY[...]: "[?]" when any digit (or inner bracket) was seen, "[]" otherwise.
void Scanner::arrayList() {
  int level = 1;
  bool empty = true;
  while (i_ < L_ && level > 0) {
    uint8_t c = q_[i_];
    if (is(c, kDigit)) {
      empty = false;
    } else if (c == '[') {
      ++level;
      empty = false;
    } else if (c == ']') {
      if (--level == 0) break;
    }
    ++i_;
  }
  if (!empty) put('?');
  if (i_ < L_) {
    ++i_;
    put(']');
  }
}

bool Scanner::punctuation() {
  uint8_t c = q_[i_];
  bool eqNext = i_ + 1 < B_ && q_[i_ + 1] == '=';
  put(c);
  ++i_;
  switch (c) {
    case '=':
    case '<':
    case '>':
    case '!':
    case ':':
      if ((c == '!' || c == ':') && !eqNext) break;
      // Comparison and assignment operators pull to the left operand.
      if (j_ > 1 && q_[j_ - 2] == ' ') {
        q_[j_ - 2] = c;
        --j_;
      }
      skipSpaces(L_);
      break;
    case '[':
      if ((j_ > 7 && endsWith("array[") && !is(q_[j_ - 7], kWord)) ||
          (j_ > 8 && endsWith("array [") && !is(q_[j_ - 8], kWord)))
        arrayList();
      break;
    case '(':
      if ((j_ > 4 && endsWith("in(") && !is(q_[j_ - 4], kWord)) ||
          (j_ > 5 && endsWith("in (") && !is(q_[j_ - 5], kWord))) {
        inList();
      } else if ((j_ >= 7 && endsWith("value(") && !is(q_[j_ - 7], kWord)) ||
                 (j_ >= 8 && endsWith("values(") && !is(q_[j_ - 8], kWord)) ||
                 (j_ >= 8 && endsWith("value (") && !is(q_[j_ - 8], kWord)) ||
                 (j_ >= 9 && endsWith("values (") && !is(q_[j_ - 9], kWord)) ||
                 (j_ >= 7 && endsWith("field(")) || (j_ >= 8 && endsWith("field ("))) {
        tupleList();
      } else {
        skipSpaces(L_);
        if (nested_) ++level_;
      }
      break;
    case ')':
      if (j_ > 1 && q_[j_ - 2] == ' ') {
        q_[j_ - 2] = ')';
        --j_;
      }
      if (nested_) {
        if (level_ == 0) {
          haveClosingParen_ = true;
          consumed_ = i_ - 1;
          --j_;  // the caller writes the parenthesis
          return true;
        }
        --level_;
      }
      break;
    default:
      break;
  }
  return false;
}

int64_t Scanner::run() {
  if (L_ <= 0) return 0;
  while (i_ < B_ && isSpace(q_[i_])) ++i_;
  while (i_ < L_) {
    uint8_t c = q_[i_];
    const uint8_t cls = kClass[c];
    // Words are the most common token: a letter that does not open a bit-string literal is
    // one, without the tests for the other tokens. (One call site, so that word() is inlined.)
    bool isWord = (cls & (kAlnum | kDigit)) == kAlnum &&
                  !(i_ + 1 < L_ && q_[i_ + 1] == '\'' && (c == 'b' || c == 'B' || c == 'x' || c == 'X'));
    if (isWord) {
      // read by the one call below, after the other tokens' tests
    } else if ((cls & kSpace) != 0) {
      if (j_ > 0 && q_[j_ - 1] != ' ') put(' ');
      skipSpaces(L_);
    } else if (c == '/' && i_ + 1 < L_ && q_[i_ + 1] == '*') {
      blockComment();
    } else if (c == '*' && i_ + 1 < L_ && q_[i_ + 1] == '/') {
      put('*');
      put('/');
      i_ += 2;
    } else if (c == '-' && i_ + 1 < L_ && q_[i_ + 1] == '-' && (i_ + 2 >= L_ || isSpace(q_[i_ + 2]))) {
      lineComment();
    } else if (i_ + 1 < L_ && (c == 'b' || c == 'B' || c == 'x' || c == 'X') && q_[i_ + 1] == '\'') {
      i_ += 1 + stringLiteralLen(i_ + 1, '\'');
      put('?');
    } else if (c == '\'') {
      i_ += stringLiteralLen(i_, '\'');
      put('?');
    } else if (c == '$' && (i_ + 1 == L_ || !is(q_[i_ + 1], kDigit))) {
      i_ += dollarQuoteLen(i_);
      put('?');
    } else if (c == '"') {
      quotedIdentifier();
    } else {
      int64_t len = 0;
      bool sign = false;
      if (is(c, kDigit) || c == '+' || c == '-' || c == '.') len = numberLen(i_, &sign);
      if (len > 0) {
        number(len, sign);
      } else if (is(c, kAlnum)) {
        isWord = true;  // a word that starts with a digit
      } else if (punctuation()) {
        return j_;
      }
    }
    if (isWord) word();
  }
  while (j_ > 0 && (q_[j_ - 1] == ' ' || q_[j_ - 1] == ';')) --j_;
  if (nested_) consumed_ = L_ - 1;
  return j_;
}

}  // namespace

std::string SqlDigestFlags::String() const {
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {MySQL, "mysql"},
      {PgSQL, "pgsql"},
      {AnsiQuotes, "ansi_quotes"},
      {StripSelectColumns, "strip_select_columns"},
      {StripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {StripUpdateColumns, "strip_update_columns"},
      {StripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!Has(bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

DigestResult Digest(const Settings& s, std::span<char> query, SqlDigestFlags /*flags*/,
                    std::span<const std::string> tagParamsArr, std::vector<Tag>* tags) {
  const std::string& delims =
      (!tagParamsArr.empty() && tagParamsArr[0].size() == 2) ? tagParamsArr[0] : s.TagDelimiters();
  auto* q = reinterpret_cast<uint8_t*>(query.data());
  Scanner scan(q, static_cast<int64_t>(query.size()), s, static_cast<uint8_t>(delims[0]),
               static_cast<uint8_t>(delims[1]), tags, false, 0);
  int64_t len = scan.run();
  std::string_view digest(query.data(), static_cast<size_t>(len));
  return {digest, getVerb(digest)};
}

std::string_view getVerb(std::string_view digest) {
  const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
  size_t n = digest.size(), i = 0;
  for (;;) {
    if (i >= n) return {};
    if (n - i > 3 && d[i] == '/' && d[i + 1] == '*' && d[i + 2] == '!') {
      const void* e = memmem(d + i + 3, n - i - 3, "*/", 2);
      if (e == nullptr) return {};
      i = static_cast<size_t>(static_cast<const uint8_t*>(e) - d) + 2;
    } else if (isSpace(d[i])) {
      while (i < n && isSpace(d[i])) ++i;
    } else if (d[i] == '(') {
      ++i;
    } else {
      break;
    }
  }
  if (!isLower(d[i])) return {};
  size_t k = i;
  while (k < n && (isLower(d[k]) || d[k] == '_')) ++k;
  if (k < n && d[k] >= 127) return {};
  return digest.substr(i, k - i);
}

}  // namespace zurid::digest
