#pragma once
// Hand-off of newly seen query families to digest registration. The sample collector calls
// QueueQueryDigest for each new query id; it never waits: a full queue drops the record and
// the caller counts it as discarded (the family is offered again the next time it is seen).
#include <cstdint>
#include <string>
#include <tuple>

#include "util/chan.h"
#include "util/record_table.h"

namespace zurid::delivery {

// One query family as the API knows it. Created and Type stay at their zero values when the
// agent registers a digest.
struct Query {
  uint64_t Id = 0;
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  bool operator==(const Query&) const = default;
};

// The table: name, (no binary form), member, JSON key, omitted when empty, JSON form.
namespace query_fields {
using util::rec::Field;
using util::rec::kJsonOnly;
inline constexpr auto kTable = std::tuple{
    Field{"Id", kJsonOnly, &Query::Id, "id", false, util::rec::JsonForm::decimal},
    Field{"Created", kJsonOnly, &Query::Created, "created"},
    Field{"Type", kJsonOnly, &Query::Type, "type"},
    Field{"Digest", kJsonOnly, &Query::Digest, "digest"},
};
}  // namespace query_fields
constexpr const auto& RecordFields(std::type_identity<Query>) { return query_fields::kTable; }

// The queue between the sample collector and the registration task (capacity
// digest-queue-size).
using DigestQueue = util::Chan<Query>;

// Copies the record into the queue without waiting. True when it was queued; false when the
// queue was full (or already closed).
inline bool QueueQueryDigest(const Query& query, DigestQueue& digestQueue) {
  return digestQueue.try_send(query);
}

}  // namespace zurid::delivery
