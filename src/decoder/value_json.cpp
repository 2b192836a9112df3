/*
 * Turns a value into JSON text by walking it recursively, with one writer passed down to collect
 * the output. Containers call back into the same function for their elements, and the first error
 * ends the walk at every level. Text is taken from the writer only after the whole walk succeeds,
 * so a caller never receives partial JSON.
 */
#include "decoder/value_json.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"

namespace ardvale::decoder {
namespace {

using photon::Kind;
using photon::Value;

// Writes `v`; returns the reason when it cannot be encoded.
Error write(json::Writer& w, const Value& v);

// The element type picks the writer call at compile time. Types not named here must convert to a
// 64-bit integer, as the 16, 32 and 64-bit arrays do.
template <class T>
Error writeArray(json::Writer& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, Value>) {
      // Returning here leaves the array open in the writer, which is harmless because the failed
      // output is dropped.
      if (Error err = write(w, item)) return err;
    } else if constexpr (std::is_same_v<T, std::string>) {
      w.string(item);
    } else if constexpr (std::is_same_v<T, float>) {
      w.float32(item);
    } else if constexpr (std::is_same_v<T, double>) {
      w.number(item);
    } else {
      w.integer(static_cast<std::int64_t>(item));
    }
  }
  w.endArray();
  return w.error();
}

Error write(json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); break;
    case Kind::Boolean: w.boolean(*v.get<bool>()); break;
    case Kind::Byte:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: w.integer(*v.integer()); break;
    case Kind::Float32: w.float32(*v.get<float>()); break;
    case Kind::Float64: w.number(*v.get<double>()); break;
    case Kind::Text: w.string(*v.text()); break;
    // Bytes become one base64 string, unlike the other integer arrays, which become lists of
    // numbers.
    case Kind::ByteArray: w.string(crypto::base64Encode(*v.get<std::vector<std::uint8_t>>())); break;
    // Has its own loop because writeArray would send bool to its integer branch and not to
    // boolean().
    case Kind::BooleanArray: {
      w.beginArray();
      for (bool b : *v.get<std::vector<bool>>()) w.boolean(b);
      w.endArray();
      break;
    }
    case Kind::Int16Array: return writeArray(w, *v.get<std::vector<std::int16_t>>());
    case Kind::Int32Array: return writeArray(w, *v.get<std::vector<std::int32_t>>());
    case Kind::Int64Array: return writeArray(w, *v.get<std::vector<std::int64_t>>());
    case Kind::Float32Array: return writeArray(w, *v.get<std::vector<float>>());
    case Kind::Float64Array: return writeArray(w, *v.get<std::vector<double>>());
    case Kind::TextArray: return writeArray(w, *v.textArray());
    case Kind::ValueArray: return writeArray(w, *v.get<std::vector<Value>>());
    case Kind::Dictionary: return Error::New("json: unsupported type: dictionary");
    case Kind::NamedRecord: {
      auto members = *v.get<photon::NamedRecord>();
      // Sorts a copy, so the value keeps its own member order. The stable sort leaves members of
      // equal name in their original sequence, which makes the output repeatable.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.beginObject();
      for (const auto& [name, member] : members) {
        w.key(name);
        if (Error err = write(w, member)) return err;
      }
      w.endObject();
      break;
    }
    case Kind::ParameterTable: {
      // Keys are sorted as text, not as numbers: 2 and 10 come out as "10", "2". The pointers
      // avoid copying members and stay valid because the table outlives this block.
      std::vector<std::pair<std::string, const Value*>> members;
      for (const auto& [key, member] : *v.get<photon::ParameterTable>()) {
        members.emplace_back(std::to_string(key), &member);
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      w.beginObject();
      for (const auto& [name, member] : members) {
        w.key(name);
        if (Error err = write(w, *member)) return err;
      }
      w.endObject();
      break;
    }
  }
  // Scalar cases break to here, so an error the writer recorded, as for a non-finite float, is
  // still reported.
  return w.error();
}

}  // namespace

Result<std::string> encodeValueJSON(const Value& value) {
  json::Writer w;
  if (Error err = write(w, value)) return fail(err);
  return w.take();
}

}  // namespace ardvale::decoder
