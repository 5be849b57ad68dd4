#pragma once
// ConnectionTable: the sniffer's map from a client endpoint's key to its connection, read on
// every captured packet. Open addressing with linear probing over one array of (key, owner)
// slots: a lookup reads the slot its key hashes to, and at the table's load (at most half full)
// rarely the next one. A node-based map costs a division by a prime and a pointer chase into a
// node of its own per lookup; with a hundred connections whose state has gone cold between two
// of their statements, those were cache misses on every packet. Removal shifts the entries
// after the freed slot back, so there are no tombstones and lookups stay short. Not
// synchronised: the capture thread alone uses it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tcp/handler.h"

namespace zurid::tcp {

class TcpConnection;

class ConnectionTable {
 public:
  ConnectionTable() { rehash(kMinCapacity); }
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The owner of `key`'s connection, or null.
  const std::shared_ptr<TcpConnection>* find(TcpConnectionKey key) const {
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.conn) return nullptr;
      if (s.key == key) return &s.conn;
    }
  }
  // Adds a connection under a key that is not in the table.
  void insert(TcpConnectionKey key, std::shared_ptr<TcpConnection> conn) {
    if ((size_ + 1) * 2 > mask_ + 1) rehash((mask_ + 1) * 2);
    place(key, std::move(conn));
    ++size_;
  }
  // Removes `key`'s connection and returns it (null when there is none).
  std::shared_ptr<TcpConnection> take(TcpConnectionKey key) {
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (!slots_[i].conn) return nullptr;
      if (slots_[i].key == key) {
        std::shared_ptr<TcpConnection> c = std::move(slots_[i].conn);
        closeGap(i);
        --size_;
        return c;
      }
    }
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls f(owner) for every connection, in no particular order; f must not change the table.
  template <class F>
  void forEach(F&& f) const {
    for (size_t i = 0; i <= mask_; ++i)
      if (slots_[i].conn) f(slots_[i].conn);
  }
  // Empties the table (back to its smallest size) and returns every connection.
  template <class Out>
  void takeAll(Out& out) {
    for (size_t i = 0; i <= mask_; ++i)
      if (slots_[i].conn) out.push_back(std::move(slots_[i].conn));
    size_ = 0;
    rehash(kMinCapacity);
  }

 private:
  struct Slot {
    TcpConnectionKey key = 0;
    std::shared_ptr<TcpConnection> conn;  // null: the slot is free
  };
  static constexpr size_t kMinCapacity = 64;

  // Fibonacci hashing: the key's top bits after a multiply by 2^64 / phi. Keys that differ only
  // in the client port's low bits spread over the whole table.
  size_t home(TcpConnectionKey key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  void place(TcpConnectionKey key, std::shared_ptr<TcpConnection> conn) {
    size_t i = home(key);
    while (slots_[i].conn) i = (i + 1) & mask_;
    slots_[i].key = key;
    slots_[i].conn = std::move(conn);
  }

  // Slot i was emptied: each entry of the run that follows moves back into the gap unless the
  // gap lies before its home slot (moving it there would hide it from its own lookups).
  void closeGap(size_t i) {
    for (size_t j = (i + 1) & mask_; slots_[j].conn; j = (j + 1) & mask_) {
      if (((j - home(slots_[j].key)) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i].conn.reset();
  }

  // `capacity` is a power of two.
  void rehash(size_t capacity) {
    auto old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
    const size_t oldCapacity = old ? mask_ + 1 : 0;
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (size_t i = 0; i < oldCapacity; ++i)
      if (old[i].conn) place(old[i].key, std::move(old[i].conn));
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace zurid::tcp
