// First byte: a type code for one value; the rest is that value followed by a
// parameter table.
#include "photon/deserializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ardvale::photon::Cursor cursor(std::span<const std::uint8_t>(data + 1, size - 1));
  ardvale::photon::Value value = ardvale::photon::deserialize(cursor, data[0]);
  ardvale::photon::ParameterTable table = ardvale::photon::readParameterTable(cursor);
  if (cursor.reader.position() > size - 1) __builtin_trap();
  (void)value;
  (void)table;
  return 0;
}
