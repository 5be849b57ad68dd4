#pragma once
// Reader for the binary aggregator datagram: one self-describing stream holding a list of
// Observation records. It learns the list and record types from the stream's own definitions
// (whatever ids the sender chose) and hands each record to a callback; the name is a view into
// the datagram. Datagrams come from the network: every length is checked, nothing allocates.
#include <cstdint>
#include <string_view>

#include "util/error.h"
#include "util/gob_encoder.h"

namespace zurid::util::gob {

// Calls fn(const ObservationFields&) for every record of the list, in order, and returns how
// many there were. A datagram that is not exactly one such list (with its definitions) is an
// error; records seen before the fault have already been handed over, so a caller that must
// not keep part of a bad datagram collects first and commits on success.
template <class Fn>
Result<std::size_t> DecodeObservationStream(std::string_view datagram, Fn&& fn);

namespace detail {
struct ObservationSink {
  void* ctx;
  void (*call)(void* ctx, const ObservationFields& o);
};
Result<std::size_t> decodeObservationStream(std::string_view datagram, ObservationSink sink);
}  // namespace detail

template <class Fn>
Result<std::size_t> DecodeObservationStream(std::string_view datagram, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return detail::decodeObservationStream(
      datagram,
      detail::ObservationSink{const_cast<void*>(static_cast<const void*>(&fn)),
                              [](void* ctx, const ObservationFields& o) { (*static_cast<F*>(ctx))(o); }});
}

}  // namespace zurid::util::gob
