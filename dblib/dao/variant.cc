/*
 * Builds the tagged values that need more than an inline setter, converts them to integer, truth
 * value or text by switching on the type tag, and gives checked access to array cells. A
 * conversion reads just the payload its tag selects and raises Error for a tag it does not handle.
 */
#include "dblib/dao/variant.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace dao {

Variant Variant::Bool(bool x) {
  Variant v = Make(kBool);
  v.b = x;
  return v;
}

Variant Variant::Bstr(std::string utf8) {
  Variant v = Make(kBstr);
  v.s = std::move(utf8);
  return v;
}

Variant Variant::String8(std::string bytes) {
  Variant v = Make(kString);
  v.s = std::move(bytes);
  return v;
}

Variant Variant::Dispatch(std::shared_ptr<Object> obj) {
  Variant v = Make(kDispatch);
  v.obj = std::move(obj);
  return v;
}

Variant Variant::Array(std::shared_ptr<SafeArray> arr) {
  Variant v = Make(kArray | kVariant);
  v.arr = std::move(arr);
  return v;
}

std::int32_t Variant::ToInt32() const {
  switch (vt) {
    case kI2:
    case kI4:
    case kI8:
    case kUI1:
      if (i < std::numeric_limits<std::int32_t>::min() ||
          i > std::numeric_limits<std::int32_t>::max())
        throw Error("Overflow");
      return static_cast<std::int32_t>(i);
    case kBool:
      // True is -1, the automation convention.
      return b ? -1 : 0;
    case kR4:
    case kR8:
    case kDecimal:
    case kDate: {
      // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
      double r = std::nearbyint(d);
      // The negated form also catches NaN, for which both comparisons are false.
      if (!(r >= -2147483648.0 && r <= 2147483647.0)) throw Error("Overflow");
      return static_cast<std::int32_t>(r);
    }
    // Text is not parsed as a number; it ends here, as do Null, empty and currency values.
    default:
      throw Error("Type mismatch");
  }
}

bool Variant::ToBool() const {
  switch (vt) {
    case kBool:
      return b;
    case kI2:
    case kI4:
    case kI8:
    case kUI1:
      return i != 0;
    case kR4:
    case kR8:
      return d != 0;
    default:
      throw Error("Type mismatch");
  }
}

std::string Variant::ToText() const {
  switch (vt) {
    case kBstr:
    case kString:
      return s;
    case kI2:
    case kI4:
    case kI8:
    case kUI1:
      return std::to_string(i);
    case kBool:
      return b ? "True" : "False";
    case kR4:
    case kR8:
    case kDecimal: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    default:
      throw Error("Type mismatch");
  }
}

Variant& SafeArray::At(std::int32_t column, std::int32_t row) {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_)
    throw Error("Subscript out of range");
  // Cells lie row by row: with 3 columns, column 1 of row 2 is cell 7. Widening row first keeps
  // the product out of 32-bit arithmetic.
  return cells_[static_cast<std::size_t>(row) * columns_ + column];
}

const Variant& SafeArray::At(std::int32_t column, std::int32_t row) const {
  return const_cast<SafeArray*>(this)->At(column, row);
}

void SafeArray::Reshape(std::int32_t columns, std::int32_t rows) {
  columns_ = columns;
  rows_ = rows;
  // Kept cells hold their flat position and old value, so a new column count moves them: going
  // from 2 to 3 columns, (0, 1) becomes (2, 0). Callers must refill the array.
  cells_.resize(static_cast<std::size_t>(columns) * rows);
}

}  // namespace dao
