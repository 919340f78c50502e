#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "dblib/dao/engine.h"
#include "dblib/dao/types.h"
#include "dblib/dao/values.h"

namespace dao {

// Recordset ---------------------------------------------------------------------------------

Recordset::Recordset(std::vector<std::shared_ptr<Field>> fields, std::vector<Cell> cells)
    : fields_(std::make_shared<Collection<Field>>()), cells_(std::move(cells)) {
  fields_->items = std::move(fields);
  columns_ = fields_->items.size();
  rows_ = columns_ == 0 ? 0 : cells_.size() / columns_;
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
  cells_.clear();
  cells_.shrink_to_fit();
}

Variant Recordset::Value(std::size_t column, const Cell& cell) const {
  const Field& f = *fields_->items[column];
  if (cell.kind == SQLITE_NULL) return Variant::Null();
  auto as_text = [&]() -> Variant {
    switch (cell.kind) {
      case SQLITE_INTEGER:
        return Variant::Bstr(std::to_string(cell.i));
      case SQLITE_FLOAT:
        return Variant::Bstr(FormatReal(cell.d));
      case SQLITE_BLOB:
        return Variant::String8(cell.s);
      default:
        return Variant::Bstr(cell.s);
    }
  };
  auto number = [&](double* out) {
    if (cell.kind == SQLITE_INTEGER) {
      *out = static_cast<double>(cell.i);
      return ExactDouble(cell.i);
    }
    if (cell.kind == SQLITE_FLOAT) {
      *out = cell.d;
      return true;
    }
    return false;
  };
  double d = 0;
  switch (f.Type()) {
    case kFtBoolean:
      if (number(&d)) return Variant::Bool(d != 0);
      return as_text();
    case kFtByte:
      if (cell.kind == SQLITE_INTEGER && cell.i >= 0 && cell.i <= 255)
        return Variant::UI1(static_cast<std::uint8_t>(cell.i));
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtInteger:
    case kFtLong:
      if (cell.kind == SQLITE_INTEGER) {
        if (f.Type() == kFtInteger && cell.i >= -32768 && cell.i <= 32767)
          return Variant::I2(static_cast<std::int16_t>(cell.i));
        if (FitsInt32(cell.i)) return Variant::I4(static_cast<std::int32_t>(cell.i));
        return Variant::I8(cell.i);
      }
      if (cell.kind == SQLITE_FLOAT) return Variant::R8(cell.d);
      return as_text();
    case kFtCurrency:
      if (number(&d)) {
        double scaled = std::nearbyint(d * 10000.0);
        if (std::fabs(scaled) < 9.2e18) return Variant::Cy(static_cast<std::int64_t>(scaled));
        return Variant::Decimal(d);
      }
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtDecimal:
      if (number(&d)) return Variant::Decimal(d);
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtSingle:
    case kFtDouble:
      if (number(&d)) return Variant::R8(d);
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtDate:
      if (cell.kind == SQLITE_TEXT) {
        if (auto od = ParseIsoDate(cell.s)) return Variant::Date(*od);
        return as_text();
      }
      if (number(&d)) return Variant::Date(d);
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtText:
    case kFtMemo:
      return as_text();
    default:
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      if (cell.kind == SQLITE_FLOAT) return Variant::R8(cell.d);
      return Variant::String8(cell.s);
  }
}

Variant Recordset::GetRows(std::int32_t rows) {
  CheckOpen();
  if (rows < 0) throw Error("Invalid argument.");
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(rows), rows_ - next_);
  auto arr = std::make_shared<SafeArray>(static_cast<std::int32_t>(columns_),
                                         static_cast<std::int32_t>(take));
  for (std::size_t r = 0; r < take; ++r)
    for (std::size_t c = 0; c < columns_; ++c)
      arr->At(static_cast<std::int32_t>(c), static_cast<std::int32_t>(r)) =
          Value(c, cells_[(next_ + r) * columns_ + c]);
  next_ += take;
  return Variant::Array(arr);
}

}  // namespace dao
