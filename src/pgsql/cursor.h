#pragma once
// Cursor: the one way message bodies are read. Every read is bounds-checked against the body;
// a short body yields an empty optional and leaves the cursor where it was, so a handler can
// report the fault and return without ever touching memory outside the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace zurid::pgsql {

// Big-endian words at p; the caller has checked that the bytes are there.
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> body) : body_(body) {}

  std::size_t remaining() const { return body_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool atEnd() const { return pos_ == body_.size(); }

  std::optional<uint8_t> readByte() {
    if (remaining() < 1) return std::nullopt;
    return body_[pos_++];
  }
  std::optional<uint16_t> readBe16() {
    if (remaining() < 2) return std::nullopt;
    uint16_t v = LoadBe16(body_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> readBe32() {
    if (remaining() < 4) return std::nullopt;
    uint32_t v = LoadBe32(body_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // The bytes up to the next zero byte, which is consumed but not returned. No zero byte left:
  // empty optional, no move.
  std::optional<std::string_view> readCString() {
    if (atEnd()) return std::nullopt;
    const auto* start = body_.data() + pos_;
    const auto* zero = static_cast<const uint8_t*>(std::memchr(start, 0, remaining()));
    if (!zero) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(start), static_cast<std::size_t>(zero - start));
    pos_ += s.size() + 1;
    return s;
  }
  // All bytes left, as text (for a body cut short before its terminating zero).
  std::string_view readRest() {
    std::string_view s(reinterpret_cast<const char*>(body_.data() + pos_), remaining());
    pos_ = body_.size();
    return s;
  }
  // The next n bytes; empty optional (no move) when fewer remain.
  std::optional<std::span<const uint8_t>> readBytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = body_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> rest() const { return body_.subspan(pos_); }

 private:
  std::span<const uint8_t> body_;
  std::size_t pos_ = 0;
};

inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace zurid::pgsql
