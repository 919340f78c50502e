#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "dblib/dao/engine.h"
#include "dblib/dao/types.h"
#include "dblib/dao/values.h"

namespace dao {

// Recordset ---------------------------------------------------------------------------------

namespace {

// Number of characters of `v` in decimal.
std::size_t Digits(std::int64_t v) {
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::size_t n = v < 0 ? 2 : 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// The bytes of a value's text form (what a Text or Memo field shows of it).
std::size_t TextLength(const RowBuffer::Value& v) {
  switch (v.kind) {
    case SQLITE_INTEGER:
      return Digits(v.i);
    case SQLITE_FLOAT:
      return FormatReal(v.d).size();
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return v.s.size();
    default:
      return 0;
  }
}

// The braces form of a GUID field's value: from its 16 bytes or from a GUID's text; false for
// any other value, which is shown as it is.
bool GuidText(const RowBuffer::Value& v, std::string* out) {
  if (v.kind == SQLITE_BLOB) return GuidFromBytes(v.s, out);
  if (v.kind == SQLITE_TEXT) return GuidFromText(v.s, out);
  return false;
}

// True for a text field whose short-text code carries no length before the bytes.
bool ShortText(std::int32_t type, std::int32_t size) {
  return type == kFtText && size >= 1 && size <= 35;
}

// The bytes a value of a field of this type and size takes in a reply after its lead byte, as
// the library encodes it (dao_tran.cc); 0 for a missing value and for a value the encoding
// refuses (the read then fails anyway). Texts count with their length as stored (UTF-8).
std::int64_t ValueBytes(std::int32_t type, std::int32_t size, const RowBuffer::Value& v) {
  if (v.kind == SQLITE_NULL) return 0;
  const bool number = v.kind == SQLITE_INTEGER || v.kind == SQLITE_FLOAT;
  switch (type) {
    case kFtBoolean:
      return number ? 1 : 0;
    case kFtByte:
    case kFtInteger:
    case kFtLong:
      return v.kind == SQLITE_INTEGER && FitsInt32(v.i) ? 4 : 0;
    case kFtCurrency:
    case kFtDecimal:
    case kFtSingle:
    case kFtDouble:
      return number ? 8 : 0;
    case kFtDate:
      return v.kind == SQLITE_BLOB ? 0 : 4;
    case kFtText:
    case kFtMemo: {
      auto n = static_cast<std::int64_t>(TextLength(v));
      if (n == 0) return 0;
      return ShortText(type, size) ? n : n + 4;
    }
    case kFtGuid: {
      std::string text;
      if (GuidText(v, &text)) return static_cast<std::int64_t>(kGuidTextSize) + 4;
      auto n = static_cast<std::int64_t>(TextLength(v));
      if (v.kind == SQLITE_BLOB) n *= 2;  // shown as hex digits
      return n == 0 ? 0 : n + 4;
    }
    case kFtBinary:
    case kFtLongBinary: {
      auto n = static_cast<std::int64_t>(TextLength(v));
      if (v.kind == SQLITE_BLOB) n *= 2;  // shown as hex digits
      return n == 0 ? 0 : n + 4;
    }
    default:
      return 0;
  }
}

// What the fetch learns of one column while its values go by.
struct ColumnStats {
  ColumnType declared;
  bool measure = false;  // a short text field, whose size grows to its longest value
  bool any_int = false, any_real = false, any_text = false, any_blob = false;
  bool ints_32 = true, ints_exact = true, ints_byte = true;
  std::size_t max_text = 0;

  // The lower bound of the reply bytes of `v` whatever type the column ends with: exact for a
  // declared type that stays, never more than the final count when the type widens.
  std::int64_t Provisional(const RowBuffer::Value& v) const {
    if (declared.type != 0) return ValueBytes(declared.type, declared.size, v);
    switch (v.kind) {
      case SQLITE_INTEGER:
        return 4;  // Long, or 8 as Double, or digits and 4 as Text
      case SQLITE_FLOAT:
        return 5;  // 8 as Double, or at least one digit and 4 as Text
      case SQLITE_TEXT:
        return v.s.empty() ? 0 : static_cast<std::int64_t>(v.s.size()) + 4;
      default:
        return 0;
    }
  }

  void Note(const RowBuffer::Value& v) {
    switch (v.kind) {
      case SQLITE_INTEGER:
        any_int = true;
        if (!FitsInt32(v.i)) ints_32 = false;
        if (!ExactDouble(v.i)) ints_exact = false;
        if (v.i < 0 || v.i > 255) ints_byte = false;
        if (measure) max_text = std::max(max_text, Digits(v.i));
        break;
      case SQLITE_FLOAT:
        any_real = true;
        if (measure) max_text = std::max(max_text, FormatReal(v.d).size());
        break;
      case SQLITE_TEXT:
        any_text = true;
        if (measure) {
          std::size_t n = v.s.size();
          try {
            n = ToAnsi(v.s).size();
          } catch (const Error&) {
          }
          max_text = std::max(max_text, n);
        }
        break;
      case SQLITE_BLOB:
        any_blob = true;
        if (measure) max_text = std::max(max_text, v.s.size());
        break;
      default:
        break;
    }
  }

  // The field type: the declared one, else the values' own; then widened so that every value
  // fits its column (see docs/engine.md).
  ColumnType Final() const {
    ColumnType ct = declared;
    if (ct.type == 0) {
      if (any_blob)
        ct = {kFtLongBinary, 0};
      else if (any_text)
        ct = {kFtText, 0};
      else if (any_real)
        ct = {kFtDouble, 8};
      else if (any_int)
        ct = {kFtLong, 4};
      else
        ct = {kFtText, 0};
    }
    // A Byte field holding a number beyond a byte (written by another program) reads as the
    // Long or Double that holds it.
    if (ct.type == kFtByte && (!ints_byte || any_real)) ct = {kFtLong, 4};
    if ((ct.type == kFtLong || ct.type == kFtInteger) && ints_exact && (!ints_32 || any_real))
      ct = {kFtDouble, 8};
    if (measure && max_text > static_cast<std::size_t>(ct.size))
      ct.size = max_text > 2147483647u ? 0 : static_cast<std::int32_t>(max_text);
    if (ct.size == 0 && ct.type != kFtText) ct.size = FixedSize(ct.type);
    return ct;
  }
};

// The reading of RowBuffer values as the rows of one fetch: limits checked as they come.
class LimitCheck {
 public:
  explicit LimitCheck(const Recordset::Limits& limits) : limits_(limits) {}
  void Row(std::size_t rows) const {
    if (limits_.rows > 0 && static_cast<std::int64_t>(rows) > limits_.rows)
      throw Error("The result has more than " + std::to_string(limits_.rows) +
                      " rows (MaxRows in kivdao.ini).",
                  Failure::kTooLarge);
  }
  void Bytes(std::int64_t bytes) const {
    if (limits_.bytes > 0 && bytes > limits_.bytes)
      throw Error("The result takes more than " + std::to_string(limits_.bytes) +
                      " bytes (MaxResultBytes in kivdao.ini).",
                  Failure::kTooLarge);
  }

 private:
  Recordset::Limits limits_;
};

}  // namespace

// 1. Every row is stepped once; each value goes into the row store, is noted for its column's
//    type and counted for the reply: one lead byte, and its data by the declared type (a lower
//    bound when the type may still widen). A row beyond MaxRows, or a count beyond
//    MaxResultBytes, ends the fetch at once.
// 2. The field types are worked out from what was noted.
// 3. When a column's type is not the declared one (it widened, or came from the values), the
//    reply bytes are counted again by the final types and checked once more.
std::shared_ptr<Recordset> Recordset::Fetch(sqlite3* db, sqlite3_stmt* st,
                                            const std::vector<std::string>& column_types,
                                            const Limits& limits) {
  std::shared_ptr<Recordset> rs(new Recordset());
  const int ncol = sqlite3_column_count(st);
  const auto columns = static_cast<std::size_t>(ncol);
  std::vector<ColumnStats> stats(columns);
  for (int c = 0; c < ncol; ++c) {
    std::string decl;
    if (static_cast<std::size_t>(c) < column_types.size() && !column_types[c].empty())
      decl = column_types[c];
    else if (const char* d = sqlite3_column_decltype(st, c))
      decl = d;
    stats[c].declared = MapDeclaredType(decl);
    stats[c].measure = ShortText(stats[c].declared.type, stats[c].declared.size);
  }
  const LimitCheck check(limits);
  RowBuffer& values = rs->values_;
  std::size_t rows = 0;
  std::int64_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    check.Row(++rows);
    bytes += ncol;
    for (int c = 0; c < ncol; ++c) {
      RowBuffer::Value v;
      v.kind = sqlite3_column_type(st, c);
      switch (v.kind) {
        case SQLITE_INTEGER:
          v.i = sqlite3_column_int64(st, c);
          values.AddInt(v.i);
          break;
        case SQLITE_FLOAT:
          v.d = sqlite3_column_double(st, c);
          values.AddReal(v.d);
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* b = v.kind == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(st, c))
                              : sqlite3_column_blob(st, c);
          int n = sqlite3_column_bytes(st, c);
          if (b == nullptr || n <= 0) n = 0;
          v.s = std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(n));
          values.AddBytes(v.kind, v.s.data(), v.s.size());
          break;
        }
        default:
          v.kind = SQLITE_NULL;
          values.AddNull();
          break;
      }
      stats[c].Note(v);
      bytes += stats[c].Provisional(v);
    }
    check.Bytes(bytes);
  }
  if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db));

  rs->fields_ = std::make_shared<Collection<Field>>();
  rs->types_.resize(columns);
  bool recount = false;
  for (int c = 0; c < ncol; ++c) {
    ColumnType ct = stats[c].Final();
    const ColumnType& d = stats[c].declared;
    if (ct.type != d.type || ShortText(ct.type, ct.size) != ShortText(d.type, d.size))
      recount = true;
    const char* nm = sqlite3_column_name(st, c);
    rs->fields_->items.push_back(
        std::make_shared<Field>(nm != nullptr ? nm : "", ct.type, ct.size));
    rs->types_[c] = ct.type;
  }
  if (recount) {
    bytes = static_cast<std::int64_t>(rows) * ncol;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < columns; ++c) {
        const Field& f = *rs->fields_->items[c];
        bytes += ValueBytes(f.Type(), f.Size(), values.Next());
      }
    values.Rewind();
    check.Bytes(bytes);
  }
  rs->columns_ = columns;
  rs->rows_ = rows;
  rs->reply_bytes_ = bytes;
  return rs;
}

void Recordset::CheckOpen() const {
  if (closed_) throw Error("Object invalid or no longer set.");
}

Variant Recordset::Fields() const {
  CheckOpen();
  return Variant::Dispatch(fields_);
}

Variant Recordset::Fields(std::int32_t index) const {
  CheckOpen();
  return fields_->Item(index);
}

bool Recordset::Eof() const {
  CheckOpen();
  return next_ >= rows_;
}

void Recordset::Close() {
  CheckOpen();
  closed_ = true;
  values_.Clear();
  block_.reset();
}

namespace {

// Setters that fill a variant in place, so that a text reuses the buffer the variant had.
void SetNull(Variant* out) { out->vt = kNull; }
void SetInt(Variant* out, std::uint16_t vt, std::int64_t v) {
  out->vt = vt;
  out->i = v;
}
void SetReal(Variant* out, std::uint16_t vt, double v) {
  out->vt = vt;
  out->d = v;
}
void SetText(Variant* out, std::uint16_t vt, std::string_view s) {
  out->vt = vt;
  out->s.assign(s.data(), s.size());
}

}  // namespace

void Recordset::Value(std::size_t column, const RowBuffer::Value& cell, Variant* out) const {
  const std::int32_t type = types_[column];
  if (cell.kind == SQLITE_NULL) return SetNull(out);
  auto as_text = [&]() {
    switch (cell.kind) {
      case SQLITE_INTEGER:
        return SetText(out, kBstr, std::to_string(cell.i));
      case SQLITE_FLOAT:
        return SetText(out, kBstr, FormatReal(cell.d));
      case SQLITE_BLOB:
        return SetText(out, kString, cell.s);
      default:
        return SetText(out, kBstr, cell.s);
    }
  };
  auto number = [&](double* d) {
    if (cell.kind == SQLITE_INTEGER) {
      *d = static_cast<double>(cell.i);
      return ExactDouble(cell.i);
    }
    if (cell.kind == SQLITE_FLOAT) {
      *d = cell.d;
      return true;
    }
    return false;
  };
  double d = 0;
  switch (type) {
    case kFtBoolean:
      if (number(&d)) {
        out->vt = kBool;
        out->b = d != 0;
        return;
      }
      return as_text();
    case kFtByte:
      if (cell.kind == SQLITE_INTEGER && cell.i >= 0 && cell.i <= 255)
        return SetInt(out, kUI1, cell.i);
      if (cell.kind == SQLITE_INTEGER) return SetInt(out, kI8, cell.i);
      return as_text();
    case kFtInteger:
    case kFtLong:
      if (cell.kind == SQLITE_INTEGER) {
        if (type == kFtInteger && cell.i >= -32768 && cell.i <= 32767)
          return SetInt(out, kI2, cell.i);
        if (FitsInt32(cell.i)) return SetInt(out, kI4, cell.i);
        return SetInt(out, kI8, cell.i);
      }
      if (cell.kind == SQLITE_FLOAT) return SetReal(out, kR8, cell.d);
      return as_text();
    case kFtCurrency:
      if (number(&d)) {
        double scaled = std::nearbyint(d * 10000.0);
        if (std::fabs(scaled) < 9.2e18) return SetInt(out, kCy, static_cast<std::int64_t>(scaled));
        return SetReal(out, kDecimal, d);
      }
      if (cell.kind == SQLITE_INTEGER) return SetInt(out, kI8, cell.i);
      return as_text();
    case kFtDecimal:
      if (number(&d)) return SetReal(out, kDecimal, d);
      if (cell.kind == SQLITE_INTEGER) return SetInt(out, kI8, cell.i);
      return as_text();
    case kFtSingle:
    case kFtDouble:
      if (number(&d)) return SetReal(out, kR8, d);
      if (cell.kind == SQLITE_INTEGER) return SetInt(out, kI8, cell.i);
      return as_text();
    case kFtDate:
      if (cell.kind == SQLITE_TEXT) {
        if (auto od = ParseIsoDate(cell.s)) return SetReal(out, kDate, *od);
        return as_text();
      }
      if (number(&d)) return SetReal(out, kDate, d);
      if (cell.kind == SQLITE_INTEGER) return SetInt(out, kI8, cell.i);
      return as_text();
    case kFtText:
    case kFtMemo:
      return as_text();
    case kFtGuid: {
      std::string text;
      if (GuidText(cell, &text)) return SetText(out, kBstr, text);
      if (cell.kind == SQLITE_BLOB) return SetText(out, kBytes, cell.s);
      return as_text();
    }
    case kFtBinary:
    case kFtLongBinary:
      if (cell.kind == SQLITE_BLOB) return SetText(out, kBytes, cell.s);
      return as_text();
    default:
      if (cell.kind == SQLITE_INTEGER) return SetInt(out, kI8, cell.i);
      if (cell.kind == SQLITE_FLOAT) return SetReal(out, kR8, cell.d);
      return SetText(out, kString, cell.s);
  }
}

Variant Recordset::GetRows(std::int32_t rows) {
  CheckOpen();
  if (rows < 0) throw Error("Invalid argument.");
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(rows), rows_ - next_);
  const auto cols = static_cast<std::int32_t>(columns_);
  const auto count = static_cast<std::int32_t>(take);
  // The array handed out last time is filled again when nobody else holds it any more.
  if (block_ != nullptr && block_.use_count() == 1)
    block_->Reshape(cols, count);
  else
    block_ = std::make_shared<SafeArray>(cols, count);
  for (std::int32_t r = 0; r < count; ++r)
    for (std::int32_t c = 0; c < cols; ++c)
      Value(static_cast<std::size_t>(c), values_.Next(), &block_->At(c, r));
  next_ += take;
  return Variant::Array(block_);
}

}  // namespace dao
