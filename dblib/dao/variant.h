// Variant, Object and Error: the value model of the engine layer.
//
// The engine layer offers the objects of the database engine (Engine, Workspace, Database,
// Recordset, Field, TableDef and their collections) as plain C++ objects. Values that cross its
// members travel as a Variant whose type numbers are the OLE variant types, so the library above
// can test them exactly as it would test automation results. An object reference is a Variant of
// type kDispatch holding a shared pointer; emptying the Variant releases the reference.
//
// Every failure of a member is raised as dao::Error carrying a description (the "automation
// failure" of the library's log rules). Variants are plain values, used on one thread at a time.
#ifndef KIV_DBLIB_DAO_VARIANT_H_
#define KIV_DBLIB_DAO_VARIANT_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace dao {

// OLE variant type numbers.
enum VarType : std::uint16_t {
  kEmpty = 0,
  kNull = 1,
  kI2 = 2,
  kI4 = 3,
  kR4 = 4,
  kR8 = 5,
  kCy = 6,
  kDate = 7,
  kBstr = 8,
  kDispatch = 9,
  kBool = 11,
  kVariant = 12,
  kDecimal = 14,
  kUI1 = 17,
  kI8 = 20,
  kString = 256,  // 8-bit string
  kArray = 0x2000,
  kBytes = kArray | kUI1,  // an array of bytes: a binary field's value
};

// What kind of failure a request met, where the client's reply should tell it apart from an
// ordinary failure of its statement (a syntax error, a constraint, a missing table).
enum class Failure : std::int32_t {
  kOrdinary = 0,   // the statement failed; the reply carries the read or edit failure text
  kTimeLimit = 1,  // the request ran past its time limit and was interrupted
  kTooLarge = 2,   // the result has more rows or bytes than the engine's limits allow
  kDenied = 3,     // the statement reaches outside the one database or outlives the request
  kTextLimit = 4,  // the statement text is too long or nests too deeply to be translated
  kLocked = 5,     // another connection (another server process) held the lock past BusyTimeout
};

// The one failure type of the engine layer.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& description, Failure kind = Failure::kOrdinary)
      : std::runtime_error(description), kind_(kind) {}
  Failure kind() const { return kind_; }

 private:
  Failure kind_;
};

// A statement text the Access dialect could not translate; nothing of it was run. The worker
// writes its description to daomsg.log after the failure entry.
class DialectError : public Error {
 public:
  using Error::Error;
};

// A write that a relationship between tables refused (a row without its parent, a parent with
// related rows); the description is Access's message. The worker writes it after the failure
// entry.
class RelationError : public Error {
 public:
  using Error::Error;
};

// Base of every object that a Variant of type kDispatch can hold.
class Object {
 public:
  virtual ~Object() = default;
};

class SafeArray;

// A tagged value. Which payload is meaningful depends on vt:
//   kI2, kI4, kI8, kUI1: i;   kR4, kR8, kDate, kDecimal: d;   kCy: i (amount x 10000);
//   kBool: b;   kBstr (UTF-8 text), kString (8-bit text): s;   kDispatch: obj;
//   kArray | kVariant: arr;   kBytes: s (the bytes).
class Variant {
 public:
  Variant() = default;
  static Variant Null() { return Make(kNull); }
  static Variant I2(std::int16_t v) { return Int(kI2, v); }
  static Variant I4(std::int32_t v) { return Int(kI4, v); }
  static Variant I8(std::int64_t v) { return Int(kI8, v); }
  static Variant UI1(std::uint8_t v) { return Int(kUI1, v); }
  static Variant Cy(std::int64_t ten_thousandths) { return Int(kCy, ten_thousandths); }
  static Variant R4(float v) { return Real(kR4, v); }
  static Variant R8(double v) { return Real(kR8, v); }
  static Variant Date(double ole_date) { return Real(kDate, ole_date); }
  static Variant Decimal(double v) { return Real(kDecimal, v); }
  static Variant Bool(bool v);
  static Variant Bstr(std::string utf8);
  static Variant String8(std::string bytes);
  static Variant Dispatch(std::shared_ptr<Object> obj);
  static Variant Array(std::shared_ptr<SafeArray> arr);

  std::uint16_t vt = kEmpty;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::shared_ptr<Object> obj;
  std::shared_ptr<SafeArray> arr;

  bool IsObject() const { return vt == kDispatch && obj != nullptr; }
  // Releases what the variant holds and makes it empty.
  void Clear() { *this = Variant(); }

  // Conversions that a late-bound caller would ask for; raise Error when the value has no such
  // form ("Type mismatch").
  std::int32_t ToInt32() const;
  bool ToBool() const;
  std::string ToText() const;  // UTF-8

 private:
  static Variant Make(std::uint16_t t) {
    Variant v;
    v.vt = t;
    return v;
  }
  static Variant Int(std::uint16_t t, std::int64_t x) {
    Variant v = Make(t);
    v.i = x;
    return v;
  }
  static Variant Real(std::uint16_t t, double x) {
    Variant v = Make(t);
    v.d = x;
    return v;
  }
};

// A two-dimensional array of variants, as GetRows hands it out: first index the column, second
// the row, both from 0.
class SafeArray {
 public:
  SafeArray(std::int32_t columns, std::int32_t rows)
      : columns_(columns), rows_(rows), cells_(static_cast<std::size_t>(columns) * rows) {}
  std::int32_t Columns() const { return columns_; }
  std::int32_t Rows() const { return rows_; }
  // Upper bound of dimension 1 (columns) or 2 (rows); -1 when that dimension is empty.
  std::int32_t UBound(int dim) const { return (dim == 1 ? columns_ : rows_) - 1; }
  Variant& At(std::int32_t column, std::int32_t row);
  const Variant& At(std::int32_t column, std::int32_t row) const;
  // Gives the array new bounds, for filling it again; cells kept keep their text buffers.
  void Reshape(std::int32_t columns, std::int32_t rows);

 private:
  std::int32_t columns_;
  std::int32_t rows_;
  std::vector<Variant> cells_;
};

// The object a Variant holds, as T. Raises Error when the variant holds no object ("Object
// variable not set") or an object without T's members.
template <class T>
T& As(const Variant& v) {
  if (!v.IsObject()) throw Error("Object variable or With block variable not set");
  Object* o = v.obj.get();
  if (typeid(*o) == typeid(T)) return *static_cast<T*>(o);  // the usual case, without a search
  T* t = dynamic_cast<T*>(o);
  if (t == nullptr) throw Error("Object doesn't support this property or method");
  return *t;
}

}  // namespace dao

#endif  // KIV_DBLIB_DAO_VARIANT_H_
