/*
 * Turns the bytes of one server reply into a typed result, or an offset and a text saying what did
 * not fit. DecodeReply checks the length field, then chooses by the tag byte; LooksLikeTable
 * separates tables from messages. A table's column header is parsed before its rows, because the
 * column codes decide how row bytes are read, and one running offset passes from value to value.
 * The table is built in a local and moved out last, so a failure leaves the caller's reply as it
 * was. Information replies and day numbers have entry points of their own.
 */
#include "client/core/reply_decoder.h"

#include <cstring>
#include <limits>

namespace kiv::client::core {

namespace {

constexpr std::size_t kTableFrame = 17;  // length, tag, rows, columns, header length
constexpr std::uint8_t kColumnEnd = 0x12;
constexpr std::uint8_t kHeaderEnd = 0x14;

// Builds the little-endian value byte by byte, so host byte order and alignment do not matter: 01
// 02 00 00 gives 513. The caller must have made sure that four bytes are there.
std::int32_t GetInt32(const std::uint8_t* at) {
  std::uint32_t v = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                    (static_cast<std::uint32_t>(at[2]) << 16) |
                    (static_cast<std::uint32_t>(at[3]) << 24);
  return static_cast<std::int32_t>(v);
}

double GetDouble(const std::uint8_t* at) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | at[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string Hex(std::uint8_t byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 15];
}

std::string CodeText(std::uint8_t code) {
  if (code >= 0x21 && code <= 0x7E) return std::string("'") + static_cast<char>(code) + "'";
  return Hex(code);
}

bool Fail(DecodeError* error, std::size_t offset, std::string what) {
  if (error != nullptr) {
    error->offset = offset;
    error->what = std::move(what);
  }
  return false;
}

// Parses the type text of a header entry into a code and the size it carries.
bool ParseTypeText(const std::uint8_t* text, std::size_t length, std::size_t offset,
                   std::size_t column, Column* out, DecodeError* error) {
  const auto where = [&] { return "column " + std::to_string(column) + ": "; };
  if (length == 0) return Fail(error, offset, where() + "empty type text");
  std::uint8_t code = text[0];
  if (code == 's') {
    if (length == 1) return Fail(error, offset, where() + "type text \"s\" without a size");
    std::size_t i = 1;
    bool negative = text[i] == '-';
    if (negative) ++i;
    if (i == length) return Fail(error, offset, where() + "type text \"s-\" without digits");
    std::int64_t size = 0;
    for (; i < length; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return Fail(error, offset + i, where() + "non-digit " + CodeText(text[i]) + " in the size");
      size = size * 10 + (text[i] - '0');
      // Allows a magnitude of 2147483648 for now, since with a minus sign it still fits an int32.
      // Testing after each digit also keeps the int64 from overflowing on a long run of digits.
      if (size > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
        return Fail(error, offset, where() + "size beyond 32 bits");
    }
    if (negative) size = -size;
    if (size > std::numeric_limits<std::int32_t>::max())
      return Fail(error, offset, where() + "size beyond 32 bits");
    out->code = 's';
    out->size = static_cast<std::int32_t>(size);
    return true;
  }
  if (length != 1)
    return Fail(error, offset,
                where() + "type text of " + std::to_string(length) + " bytes is not one code");
  out->code = code;
  switch (code) {
    case 'b':
    case 'i':
    case 'f':
    case 'c':
    case 'd':
    case 'm':
    case 0:
      out->size = 0;
      return true;
    default:
      if (code >= '1' && code <= '9') {
        out->size = code - '0';
        return true;
      }
      // Letters continue the digits: '9' is size 9, 'A' is 65 - 65 + 10 = 10 and 'Z' is 35. The
      // lower-case codes above do not overlap them.
      if (code >= 'A' && code <= 'Z') {
        out->size = code - 'A' + 10;
        return true;
      }
      return Fail(error, offset, where() + "unknown type code " + CodeText(code));
  }
}

// Header text at [begin, end], where end is the offset of the closing 0x14.
bool ParseHeader(const std::uint8_t* bytes, std::size_t begin, std::size_t end,
                 std::int32_t columns, std::vector<Column>* out, DecodeError* error) {
  // Each entry takes at least 4 bytes ('.', blank, code, 0x12): bounds the reservation.
  if (static_cast<std::uint64_t>(columns) * 4 > end - begin)
    return Fail(error, 9,
                "column count " + std::to_string(columns) + " does not fit a header of " +
                    std::to_string(end - begin + 1) + " bytes");
  out->reserve(static_cast<std::size_t>(columns));
  std::size_t pos = begin;
  for (std::int32_t c = 0; c < columns; ++c) {
    const auto where = [&] { return "column " + std::to_string(c) + ": "; };
    const auto* sep =
        static_cast<const std::uint8_t*>(std::memchr(bytes + pos, kColumnEnd, end - pos));
    if (sep == nullptr) return Fail(error, pos, where() + "header entry not ended by 0x12");
    const std::size_t entry_end = static_cast<std::size_t>(sep - bytes);
    // The first dot ends the table name, so further dots belong to the column name: "t.a.b i"
    // names the column a.b.
    const auto* dot =
        static_cast<const std::uint8_t*>(std::memchr(bytes + pos, '.', entry_end - pos));
    if (dot == nullptr) return Fail(error, pos, where() + "no '.' after the source table name");
    const std::size_t name_begin = static_cast<std::size_t>(dot - bytes) + 1;
    // Walks back to just after the last blank, so a name may hold blanks itself. For "T.First Name
    // s20" at offset 17, name_begin is 19, blank stops at 30 and the name takes 30 - 1 - 19 = 10
    // bytes, leaving "s20" as the type text.
    std::size_t blank = entry_end;
    while (blank > name_begin && bytes[blank - 1] != ' ') --blank;
    if (blank == name_begin)
      return Fail(error, name_begin, where() + "no blank between the name and the type text");
    Column column;
    column.name.assign(reinterpret_cast<const char*>(bytes + name_begin), blank - 1 - name_begin);
    if (!ParseTypeText(bytes + blank, entry_end - blank, blank, static_cast<std::size_t>(c),
                       &column, error))
      return false;
    out->push_back(std::move(column));
    pos = entry_end + 1;
  }
  // The entries must use up the header exactly; with no columns that means a header of the closing
  // byte alone.
  if (pos != end)
    return Fail(error, pos,
                std::to_string(end - pos) + " bytes after the last column's header entry");
  return true;
}

// Decodes one value of a row. `lead_at` is the offset of its lead byte; *pos the data offset.
bool DecodeValue(const std::uint8_t* bytes, std::size_t size, const Column& column,
                 std::uint8_t lead, std::size_t lead_at, std::size_t* pos, Value* out,
                 std::int32_t r, std::size_t c, DecodeError* error) {
  // A zero lead byte means a missing value for every column type, and it takes no data bytes, so
  // *pos stays.
  if (lead == 0) {
    *out = std::monostate{};
    return true;
  }
  // Only a failure pays for its text.
  const auto where = [&] {
    return "row " + std::to_string(r) + ", column " + std::to_string(c) + ": ";
  };
  auto need = [&](std::size_t n) {
    // Compares with what is left rather than adding n to *pos, which could wrap. The subtraction
    // holds because *pos never passes size.
    if (size - *pos >= n) return true;
    return Fail(error, *pos,
                where() + "value needs " + std::to_string(n) + " bytes, " +
                    std::to_string(size - *pos) + " left");
  };
  auto expect_lead = [&](std::uint8_t wanted) {
    if (lead == wanted) return true;
    return Fail(error, lead_at,
                where() + "lead byte " + std::to_string(lead) + " for type " +
                    CodeText(column.code) + ", expected 0 or " + std::to_string(wanted));
  };
  switch (column.code) {
    case 'b': {
      if (!expect_lead(1) || !need(1)) return false;
      std::uint8_t b = bytes[*pos];
      if (b > 1)
        return Fail(error, *pos, where() + "yes/no byte " + Hex(b) + " is neither 0 nor 1");
      *out = (b == 1);
      *pos += 1;
      return true;
    }
    case 'i':
    case 'd': {
      if (!expect_lead(4) || !need(4)) return false;
      std::int32_t v = GetInt32(bytes + *pos);
      if (column.code == 'i') {
        *out = v;
      } else {
        *out = DateFromDayNumber(v);
      }
      *pos += 4;
      return true;
    }
    case 'f':
    case 'c': {
      if (!expect_lead(8) || !need(8)) return false;
      double v = GetDouble(bytes + *pos);
      if (column.code == 'f') {
        *out = v;
      } else {
        *out = Currency{v};
      }
      *pos += 8;
      return true;
    }
    case 's':
    case 'm': {
      // Here the lead byte gives the size of the length field, not of the text. Data 03 00 00 00
      // 61 62 63 yields "abc" and moves *pos by 7; a length of 0 yields an empty text, which
      // differs from a missing value.
      if (!expect_lead(4) || !need(4)) return false;
      std::int32_t n = GetInt32(bytes + *pos);
      if (n < 0) return Fail(error, *pos, where() + "negative text length " + std::to_string(n));
      *pos += 4;
      if (!need(static_cast<std::size_t>(n))) return false;
      *out = std::string(reinterpret_cast<const char*>(bytes + *pos), static_cast<std::size_t>(n));
      *pos += static_cast<std::size_t>(n);
      return true;
    }
    default: {  // short texts, and a column without a code: the lead byte is the length
      if (!need(lead)) return false;
      *out = std::string(reinterpret_cast<const char*>(bytes + *pos), lead);
      *pos += lead;
      return true;
    }
  }
}

// Relies on LooksLikeTable having accepted these bytes: the counts are then not negative, the
// header length is at least 1 and the header lies within size, so the casts and subtractions below
// cannot wrap.
bool DecodeTable(const std::uint8_t* bytes, std::size_t size, Table* out, DecodeError* error) {
  const std::int32_t rows = GetInt32(bytes + 5);
  const std::int32_t columns = GetInt32(bytes + 9);
  const auto header_length = static_cast<std::size_t>(GetInt32(bytes + 13));
  const std::size_t header_end = kTableFrame + header_length - 1;  // the 0x14

  Table table;
  if (!ParseHeader(bytes, kTableFrame, header_end, columns, &table.columns, error)) return false;

  std::size_t pos = kTableFrame + header_length;
  const std::size_t row_bytes = size - pos;
  // Without this check zero columns would make the product below 0 for any row count, and the
  // reservation would have no bound.
  if (columns == 0 && rows > 0)
    return Fail(error, 5, "row count " + std::to_string(rows) + " in a table without columns");
  // Each row takes at least one lead byte per column: bounds the reservation.
  if (static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) > row_bytes)
    return Fail(error, 5,
                "row count " + std::to_string(rows) + " needs at least " +
                    std::to_string(static_cast<std::uint64_t>(rows) * columns) + " lead bytes, " +
                    std::to_string(row_bytes) + " row bytes present");
  table.rows.reserve(static_cast<std::size_t>(rows));
  const auto ncols = static_cast<std::size_t>(columns);
  for (std::int32_t r = 0; r < rows; ++r) {
    // Checked again for each row, because the total above counts lead bytes only and the data of
    // earlier rows may have used them up.
    if (size - pos < ncols)
      return Fail(error, pos,
                  "row " + std::to_string(r) + ": lead bytes truncated (" + std::to_string(ncols) +
                      " needed, " + std::to_string(size - pos) + " left)");
    // A row keeps its lead bytes together in front, then the data in column order. With two 'i'
    // columns, lead bytes 04 00 are followed by four data bytes for the first column and none for
    // the second.
    const std::size_t leads = pos;
    pos += ncols;
    std::vector<Value> row(ncols);
    for (std::size_t c = 0; c < ncols; ++c) {
      if (!DecodeValue(bytes, size, table.columns[c], bytes[leads + c], leads + c, &pos, &row[c], r,
                       c, error))
        return false;
    }
    table.rows.push_back(std::move(row));
  }
  if (pos != size)
    return Fail(error, pos, std::to_string(size - pos) + " bytes after the last row");
  *out = std::move(table);
  return true;
}

// The layout rule that makes an "S" reply a table (see the header).
bool LooksLikeTable(const std::uint8_t* bytes, std::size_t size) {
  if (size < kTableFrame) return false;
  const std::int32_t rows = GetInt32(bytes + 5);
  const std::int32_t columns = GetInt32(bytes + 9);
  const std::int32_t header_length = GetInt32(bytes + 13);
  if (rows < 0 || columns < 0 || header_length < 1) return false;
  if (static_cast<std::size_t>(header_length) > size - kTableFrame) return false;
  return bytes[kTableFrame + static_cast<std::size_t>(header_length) - 1] == kHeaderEnd;
}

}  // namespace

// Works in years that begin in March, so a leap day falls at the end of its year. Day 1 gives z =
// 306, doy = 306 and mp = 10, which comes out as day 1, month 1, year 0 + 1.
Date DateFromDayNumber(std::int32_t day_number) {
  // Days since 1 March of year 0 (proleptic Gregorian), then 400-year eras.
  const std::int64_t z = static_cast<std::int64_t>(day_number) + 305;
  // Division truncates towards zero, so negative values are shifted first to round down: z = -1
  // belongs to era -1, with doe 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // 146096 - 100 + 4 is 146000, which would give year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Date{static_cast<std::int32_t>(year), static_cast<std::int32_t>(month),
              static_cast<std::int32_t>(day)};
}

// Inverse of the function above. For 30 December 1899, era is 4, yoe 299, doy 304 and doe 109511,
// so the result is 584388 + 109511 - 305 = 693594. It is 64 bits wide because the days of an int32
// year can exceed the int32 range. Month and day are taken as given.
std::int64_t DayNumberFromDate(const Date& date) {
  const std::int64_t y = static_cast<std::int64_t>(date.year) - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = date.month;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 305;
}

bool DecodeReply(std::span<const std::uint8_t> span, Reply* reply, DecodeError* error) {
  const std::uint8_t* bytes = span.data();
  const std::size_t size = span.size();
  if (size < 4)
    return Fail(error, 0,
                "only " + std::to_string(size) + " bytes, fewer than the 4-byte length field");
  const std::int32_t length = GetInt32(bytes);
  // The length field counts itself and the tag, hence 5. This also refuses negative values before
  // the casts below.
  if (length < 5)
    return Fail(error, 0, "length field " + std::to_string(length) + " below the 5-byte minimum");
  if (static_cast<std::size_t>(length) > size)
    return Fail(error, size,
                "truncated: the length field says " + std::to_string(length) + " bytes, " +
                    std::to_string(size) + " present");
  if (static_cast<std::size_t>(length) < size)
    return Fail(error, static_cast<std::size_t>(length),
                std::to_string(size - static_cast<std::size_t>(length)) +
                    " bytes after the end the length field gives");
  const std::uint8_t tag = bytes[4];
  if (tag == 'E') {
    *reply = ErrorReply{std::string(reinterpret_cast<const char*>(bytes + 5), size - 5)};
    return true;
  }
  if (tag != 'S') return Fail(error, 4, "unknown reply tag " + CodeText(tag));
  if (!LooksLikeTable(bytes, size)) {
    *reply = Message{std::string(reinterpret_cast<const char*>(bytes + 5), size - 5)};
    return true;
  }
  Table table;
  if (!DecodeTable(bytes, size, &table, error)) return false;
  *reply = std::move(table);
  return true;
}

// This form has no length field, so the size of the span alone sets its end. *info is written only
// after all checks have passed.
bool DecodeInfoReply(std::span<const std::uint8_t> span, InfoReply* info, DecodeError* error) {
  static constexpr char kPrefix[] = "DB=";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  const std::uint8_t* bytes = span.data();
  const std::size_t size = span.size();
  if (size < 1 + kPrefixLength + 1)
    return Fail(
        error, 0,
        "information reply of " + std::to_string(size) + " bytes, shorter than the 5-byte minimum");
  if (bytes[size - 1] != 0)
    return Fail(error, size - 1, "information reply does not end with a zero byte");
  if (std::memcmp(bytes + 1, kPrefix, kPrefixLength) != 0)
    return Fail(error, 1, "information text does not begin with \"DB=\"");
  const std::size_t text_end = size - 1;
  const void* zero = std::memchr(bytes + 1, 0, text_end - 1);
  if (zero != nullptr)
    return Fail(error, static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes),
                "zero byte inside the information text");
  info->engine = bytes[0];
  // For the 8 bytes of '2', "DB=abc" and a zero, text_end is 7 and the description takes 7 - 1 - 3
  // = 3 bytes.
  info->description.assign(reinterpret_cast<const char*>(bytes + 1 + kPrefixLength),
                           text_end - 1 - kPrefixLength);
  return true;
}

}  // namespace kiv::client::core
