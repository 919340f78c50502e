/*
 * Turns the bytes of one server reply into C++ values by running them through the C decoder and
 * copying what its accessors report. Both entry points take the same path: Decode yields an owned
 * kiv_result, its kind picks the C++ form, and a kind that does not fit goes to Malformed, which
 * builds the error. The C result is destroyed when the entry point returns, so what is handed out
 * has to be a copy.
 */
#include "client/reply_decoder.h"

#include <memory>
#include <string>

#include "client/include/kivclient.h"

namespace kiv::client {

namespace {

struct ResultDeleter {
  void operator()(kiv_result* r) const { kiv_result_destroy(r); }
};
using ResultPtr = std::unique_ptr<kiv_result, ResultDeleter>;

// Decodes through the C interface; null when out of memory (with *error said so).
ResultPtr Decode(std::uint8_t type, std::span<const std::uint8_t> bytes, DecodeError* error) {
  kiv_result* raw = nullptr;
  // Malformed bytes do not end here: they come back as a result whose kind the callers check, so a
  // failing status is reported as lack of memory.
  if (kiv_decode(type, 0, bytes.data(), bytes.size(), &raw) != KIV_OK) {
    if (error != nullptr) *error = DecodeError{0, "out of memory"};
    return nullptr;
  }
  return ResultPtr(raw);
}

std::string TextOf(const kiv_result* r) {
  size_t len = 0;
  const char* p = kiv_result_text(r, &len);
  // The length is passed, so a zero byte inside the text does not cut it short.
  return std::string(p, len);
}

// A malformed result's DecodeError: its offset, and its text without the "malformed reply at
// offset N: " that DecodeError::Message puts back.
bool Malformed(const kiv_result* r, DecodeError* error) {
  if (error == nullptr) return false;
  // With an empty what, Message() gives just the prefix to strip, for offset 12 "malformed reply
  // at offset 12: ". A text that starts otherwise is kept whole.
  DecodeError e{kiv_result_error_offset(r), ""};
  const std::string text = TextOf(r);
  const std::string prefix = e.Message();
  e.what = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  *error = std::move(e);
  return false;
}

Value ValueOf(const kiv_result* r, std::size_t row, std::size_t column) {
  switch (kiv_value_type(r, row, column)) {
    case KIV_VALUE_BOOL:
      // The comparison makes a bool; the bare integer would not select the variant's bool
      // alternative.
      return kiv_value_int(r, row, column) != 0;
    case KIV_VALUE_INT:
      return kiv_value_int(r, row, column);
    case KIV_VALUE_DOUBLE:
      return kiv_value_double(r, row, column);
    case KIV_VALUE_CURRENCY:
      return Currency{kiv_value_double(r, row, column)};
    case KIV_VALUE_DATE: {
      Date d{};
      kiv_value_date(r, row, column, &d.year, &d.month, &d.day);
      return d;
    }
    case KIV_VALUE_TEXT: {
      size_t len = 0;
      const char* p = kiv_value_text(r, row, column, &len);
      return std::string(p, len);
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

Date DateFromDayNumber(std::int32_t day_number) {
  Date d{};
  kiv_date_from_day_number(day_number, &d.year, &d.month, &d.day);
  return d;
}

std::int64_t DayNumberFromDate(const Date& date) {
  return kiv_day_number_from_date(date.year, date.month, date.day);
}

// Every row gets one value per column, a missing one as std::monostate, so a column index below
// columns.size() is valid in each row.
Table TableOf(const kiv_result* r) {
  Table table;
  const std::size_t columns = kiv_result_column_count(r);
  const std::size_t rows = kiv_result_row_count(r);
  table.columns.reserve(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    size_t len = 0;
    const char* name = kiv_result_column_name(r, c, &len);
    table.columns.push_back(
        Column{std::string(name, len), kiv_result_column_type(r, c), kiv_result_column_size(r, c)});
  }
  table.rows.reserve(rows);
  for (std::size_t row = 0; row < rows; ++row) {
    std::vector<Value> values;
    values.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) values.push_back(ValueOf(r, row, c));
    table.rows.push_back(std::move(values));
  }
  return table;
}

bool DecodeReply(std::span<const std::uint8_t> bytes, Reply* reply, DecodeError* error) {
  ResultPtr r = Decode(KIV_FRAME_QUERY, bytes, error);
  if (r == nullptr) return false;
  switch (kiv_result_kind(r.get())) {
    case KIV_REPLY_MESSAGE:
      *reply = Message{TextOf(r.get())};
      return true;
    case KIV_REPLY_ERROR:
      *reply = ErrorReply{TextOf(r.get())};
      return true;
    case KIV_REPLY_TABLE:
      *reply = TableOf(r.get());
      return true;
    default:
      return Malformed(r.get(), error);
  }
}

bool DecodeInfoReply(std::span<const std::uint8_t> bytes, InfoReply* info, DecodeError* error) {
  ResultPtr r = Decode(KIV_FRAME_INFO, bytes, error);
  if (r == nullptr) return false;
  // The kind is checked before *info is touched, so a malformed reply leaves it as it was.
  if (kiv_result_kind(r.get()) != KIV_REPLY_INFO) return Malformed(r.get(), error);
  info->engine = kiv_result_engine(r.get());
  info->description = TextOf(r.get());
  return true;
}

}  // namespace kiv::client
