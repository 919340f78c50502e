// libFuzzer target for the reply decoder: any bytes must give a typed reply or a DecodeError,
// never a crash, a read outside the input, or an allocation out of proportion to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "client/reply_decoder.h"

namespace {

namespace kc = kiv::client;

// A decoded table must be consistent with its own columns.
void CheckTable(const kc::Table& table) {
  for (const auto& row : table.rows) {
    if (row.size() != table.columns.size()) std::abort();
    for (std::size_t c = 0; c < row.size(); ++c) {
      const kc::Value& v = row[c];
      if (std::holds_alternative<std::monostate>(v)) continue;
      switch (table.columns[c].code) {
        case 'b':
          if (!std::holds_alternative<bool>(v)) std::abort();
          break;
        case 'i':
          if (!std::holds_alternative<std::int32_t>(v)) std::abort();
          break;
        case 'f':
          if (!std::holds_alternative<double>(v)) std::abort();
          break;
        case 'c':
          if (!std::holds_alternative<kc::Currency>(v)) std::abort();
          break;
        case 'd': {
          const auto* date = std::get_if<kc::Date>(&v);
          if (date == nullptr || date->month < 1 || date->month > 12 || date->day < 1 ||
              date->day > 31)
            std::abort();
          break;
        }
        default:
          if (!std::holds_alternative<std::string>(v)) std::abort();
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  kc::Reply reply;
  kc::DecodeError error;
  if (kc::DecodeReply(bytes, &reply, &error)) {
    if (const auto* table = std::get_if<kc::Table>(&reply)) CheckTable(*table);
  } else if (error.what.empty() || error.offset > size) {
    std::abort();
  }
  kc::InfoReply info;
  if (!kc::DecodeInfoReply(bytes, &info, &error) && (error.what.empty() || error.offset > size))
    std::abort();
  return 0;
}
