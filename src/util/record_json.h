#pragma once
// The JSON form of a tabled record (see record_table.h): keys, order and presence come from the
// table. Reading is lenient as the API's peers are: a member that is missing, null or of another
// JSON type keeps its zero value; a 64-bit unsigned reads from a number or a decimal string.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/record_gob.h"
#include "util/strings.h"

namespace zurid::util::rec {

template <class J, class R>
void ToJson(J& j, const R& r);

namespace detail {

template <class M>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

template <class J, class M>
J jsonValue(const M& v, JsonForm form) {
  if constexpr (Timestamp<M>) {
    return J(v.Unix());
  } else if constexpr (IsVector<M>::value) {
    J a = J::array();
    for (const auto& e : v) {
      J x;
      ToJson(x, e);
      a.push_back(std::move(x));
    }
    return a;
  } else if constexpr (std::integral<M>) {
    if (form == JsonForm::decimal) return J(std::to_string(v));
    return J(v);
  } else if constexpr (std::floating_point<M>) {
    return J(v);
  } else {
    if (form == JsonForm::base64) return J(Base64Encode(v));
    return J(std::string(v));
  }
}

template <class J>
uint64_t readU64(const J& j) {
  if (j.is_string()) return std::strtoull(j.template get_ref<const std::string&>().c_str(), nullptr, 10);
  if (j.is_number_unsigned()) return j.template get<uint64_t>();
  if (j.is_number_integer()) return static_cast<uint64_t>(j.template get<int64_t>());
  return 0;
}

template <class T, class J>
T get(const J& j) {
  try {
    return j.template get<T>();
  } catch (const typename J::exception&) {
    return T{};
  }
}

}  // namespace detail

// j becomes r's JSON object.
template <class J, class R>
void ToJson(J& j, const R& r) {
  j = J::object();
  ForEachField<R>([&](const auto& f) {
    if constexpr (std::same_as<std::remove_cvref_t<decltype(f)>, Declared>) {
      if (f.jsonNull) j[f.json] = nullptr;
    } else {
      const auto& v = r.*f.member;
      if (f.form == JsonForm::none || (f.omitEmpty && IsZero(v))) return;
      j[f.json] = detail::jsonValue<J>(v, f.form);
    }
  });
}

// r from a JSON object (anything else leaves r as it is).
template <class J, class R>
void FromJson(const J& j, R& r) {
  if (!j.is_object()) return;
  ForEachField<R>([&](const auto& f) {
    if constexpr (!std::same_as<std::remove_cvref_t<decltype(f)>, Declared>) {
      if (f.form == JsonForm::none) return;
      auto it = j.find(f.json);
      if (it == j.end() || it->is_null()) return;
      auto& v = r.*f.member;
      using M = std::remove_cvref_t<decltype(v)>;
      if constexpr (Timestamp<M>) {
        v = M(detail::get<uint32_t>(*it));
      } else if constexpr (detail::IsVector<M>::value) {
        if (!it->is_array()) return;
        for (const auto& e : *it) FromJson(e, v.emplace_back());
      } else if constexpr (std::same_as<M, uint64_t>) {
        v = detail::readU64(*it);
      } else if constexpr (std::same_as<M, std::string>) {
        v = detail::get<std::string>(*it);
        if (f.form == JsonForm::base64) v = Base64Decode(v);
      } else {
        v = detail::get<M>(*it);
      }
    }
  });
}

}  // namespace zurid::util::rec
