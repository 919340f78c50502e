/*
 * Builds a SqlResTable from the open recordset: a descriptor row naming and typing the columns,
 * then a chain of nodes with one converted row each. Translate drives the work and needs the
 * descriptors first, because the tag that ReadDescriptors stores for a column later decides in
 * ConvertValue how each of its cells is checked and encoded. The methods share the recordset and
 * current field in Objects, the name lengths in name_sizes_ and the conversion buffer scratch_.
 * Half-built results sit in owning pointers, so the caller's table pointer is set only after every
 * fetched row has been converted.
 */
#include "dblib/dao_tran.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "dblib/dao/engine.h"
#include "dblib/dao/settings.h"
#include "dblib/dao/types.h"
#include "dblib/dao/values.h"
#include "dblib/dao_worker.h"
#include "shared/kiv_alloc.h"
#include "shared/kiv_messager.h"
#include "shared/sql_res.h"

namespace {

// These deleters let unique_ptr release rows and tables through their own free functions on early
// returns and exceptions alike.
struct TableFree {
  void operator()(SqlResTable* t) const { FreeSqlResTable(t); }
};
struct RowFree {
  void operator()(SqlResRow* r) const { FreeSqlResRow(r); }
};
using TablePtr = std::unique_ptr<SqlResTable, TableFree>;
using RowPtr = std::unique_ptr<SqlResRow, RowFree>;

// The most characters a short-text code can announce: its digit ("1".."9") or letter value
// ("A" = 10 .. "Z" = 35); 35 for the other bytes of that range.
std::size_t ShortCapacity(std::uint8_t code) {
  if (code >= '1' && code <= '9') return code - '0';
  if (code >= 'A' && code <= 'Z') return static_cast<std::size_t>(code - 'A' + 10);
  return 35;
}

// The text of a fetched value in the client's code page; a view of the value itself when nothing
// is converted, else of the conversion in *scratch.
std::string_view TextOf(const dao::Variant& v, std::string* scratch) {
  // The view is valid only while both `v` and *scratch stay unchanged, so it must be consumed
  // before the next conversion into the same scratch.
  return v.vt == dao::kBstr ? dao::ToAnsiView(v.s, scratch) : std::string_view(v.s);
}

}  // namespace

// Without a Messager the text is dropped; callers still report the failure by their return value.
void TDAOTran::WriteLog(std::string_view text) {
  if (Messager != nullptr) Messager->Write(text);
}

// Size matters only for types 10 and 18, where a short text carries its capacity in the code
// itself: size 7 gives '7', 12 gives 'C', 35 gives 'Z', and 36 gives 's'. An unlisted type gives
// 0, which ConvertValue rejects at the first cell that is not null.
std::uint8_t TDAOTran::TypeCode(std::int32_t type, std::int32_t size) {
  switch (type) {
    case 1:
      return 'b';
    case 2:  // Byte: its values go as integers
    case 3:
    case 4:
      return 'i';
    case 5:
    case 20:
      return 'c';
    case 6:
    case 7:
    case 19:
    case 21:
      return 'f';
    case 8:
      return 'd';
    case 9:  // Binary and Long binary: their bytes go as a memo of hex digits
    case 11:
    case 12:
      return 'm';
    case 15:  // GUID: its text in braces
      return 's';
    case 10:
    case 18:
      // '?' is an interim mark for a text without a declared size; ReadDescriptors replaces it
      // before any row is converted.
      if (size == 0) return '?';
      if (size >= 1 && size <= 9) return static_cast<std::uint8_t>('0' + size);
      if (size >= 10 && size <= 35) return static_cast<std::uint8_t>('A' + size - 10);
      return 's';
    default:
      return 0;
  }
}

// First pass over the fields: gives each descriptor a zeroed buffer of name length plus one and
// notes that size in name_sizes_, at the same index. ReadDescriptors fills the buffers in a second
// pass. Buffers made before a failure stay attached to the descriptors, whose owner frees them.
bool TDAOTran::AllocNames(SqlResRow* descriptors) {
  name_sizes_.clear();
  try {
    auto& rs = dao::As<dao::Recordset>(Objects->Recordset);
    std::string scratch;
    for (std::int32_t i = 0; i < descriptors->Count; ++i) {
      Objects->Field = rs.Fields(i);
      std::string_view name = dao::ToAnsiView(dao::As<dao::Field>(Objects->Field).Name(), &scratch);
      void* buf = KivAlloc(name.size() + 1);
      if (buf == nullptr) return false;
      std::memset(buf, 0, name.size() + 1);
      descriptors->Values[i]->Data = static_cast<std::uint8_t*>(buf);
      name_sizes_.push_back(name.size() + 1);
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool TDAOTran::ReadDescriptors(SqlResRow** descriptors) {
  auto& rs = dao::As<dao::Recordset>(Objects->Recordset);
  std::int32_t count = dao::As<dao::Collection<dao::Field>>(rs.Fields()).Count();
  SqlResRow* made = NewSqlResRow(count);
  if (made == nullptr) {
    WriteLog("Cann't allocate memory for descriptors !");
    return false;
  }
  RowPtr row(made);
  if (!AllocNames(made)) {
    WriteLog("Cann't allocate memory for name of fields !");
    return false;
  }
  std::string scratch;
  for (std::int32_t i = 0; i < count; ++i) {
    Objects->Field = rs.Fields(i);
    auto& f = dao::As<dao::Field>(Objects->Field);
    std::string_view name = dao::ToAnsiView(f.Name(), &scratch);
    SqlResValue* v = made->Values[i];
    // The name buffer was sized by AllocNames; a name that changed since gets a new one.
    if (static_cast<std::size_t>(i) >= name_sizes_.size() || name_sizes_[i] != name.size() + 1) {
      // The new buffer is obtained before the old one is freed, so if this fails v->Data still
      // points at memory the row guard can release.
      auto* buf = static_cast<std::uint8_t*>(KivAlloc(name.size() + 1));
      if (buf == nullptr) throw dao::Error("Out of memory");
      KivFree(v->Data);
      v->Data = buf;
    }
    std::memcpy(v->Data, name.data(), name.size());
    v->Data[name.size()] = 0;
    v->Size = f.Size();
    // A GUID is described as the text it is sent as.
    if (f.Type() == dao::kFtGuid) v->Size = static_cast<std::int32_t>(dao::kGuidTextSize);
    v->Tag = TypeCode(f.Type(), v->Size);
    // The announced size becomes 255, but ConvertValue does not hold 's' values to it; longer
    // texts go through whole.
    if (v->Tag == '?') {
      v->Size = 255;
      v->Tag = 's';
    }
  }
  *descriptors = row.release();
  return true;
}

// Stores one cell in the encoding its column's tag calls for. A variant of another kind is refused
// rather than coerced, and an exception, such as one from the text conversion, also ends as false.
// Empty and null cells succeed with the value left as NewSqlResRow made it, even under an unknown
// tag.
bool TDAOTran::ConvertValue(std::uint8_t code, SqlResValue* value, const dao::Variant& e) {
  if (e.vt == dao::kEmpty || e.vt == dao::kNull) return true;
  try {
    switch (code) {
      case 'b': {
        if (e.vt != dao::kBool) return false;
        std::uint8_t b = e.b ? 1 : 0;
        return StoreSqlResValue(value, 1, nullptr, 0, &b, 1);
      }
      case 'i': {
        if (e.vt != dao::kI4 && e.vt != dao::kI2 && e.vt != dao::kUI1) return false;
        std::int32_t v = static_cast<std::int32_t>(e.i);
        return StoreSqlResValue(value, 4, nullptr, 0, &v, 4);
      }
      case 'c': {
        double v;
        // Currency arrives as an integer scaled by 10000, so 123456 becomes 12.3456.
        if (e.vt == dao::kCy)
          v = static_cast<double>(e.i) / 10000.0;
        else if (e.vt == dao::kDecimal)  // a Decimal column's values
          v = e.d;
        else
          return false;
        return StoreSqlResValue(value, 8, nullptr, 0, &v, 8);
      }
      case 'f': {
        if (e.vt != dao::kR4 && e.vt != dao::kR8) return false;
        double v = e.d;
        return StoreSqlResValue(value, 8, nullptr, 0, &v, 8);
      }
      case 'd': {
        // The bound also keeps the product below in range: 2.0e9 days are about 1.7e17
        // milliseconds, which fits a long long.
        if (e.vt != dao::kDate || !std::isfinite(e.d) || std::fabs(e.d) > 2.0e9) return false;
        // Rounding to milliseconds first keeps a value a hair under midnight from losing a day:
        // 2.9999999999 becomes 259200000 ms, day 3. The division then drops the time of day toward
        // zero, so -1.25 gives day -1, as OLE dates count their fraction away from the sign.
        long long ms = std::llround(e.d * 86400000.0);
        long long day = ms / 86400000LL + kSqlResDayOfOleZero;
        if (day < std::numeric_limits<std::int32_t>::min() ||
            day > std::numeric_limits<std::int32_t>::max())
          return false;
        std::int32_t v = static_cast<std::int32_t>(day);
        return StoreSqlResValue(value, 4, nullptr, 0, &v, 4);
      }
      case 'm':
      case 's': {
        std::string_view text;
        if (e.vt == dao::kBytes) {
          // Hex takes at least two characters per byte, so the length is checked before the larger
          // text is built.
          if (e.s.size() >
              static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2 - 4))
            return false;
          scratch_ = dao::HexText(e.s);
          text = scratch_;
        } else if (e.vt == dao::kBstr || e.vt == dao::kString) {
          text = TextOf(e, &scratch_);
        } else {
          return false;
        }
        // An empty text stores nothing and so looks the same as a null to the receiver.
        if (text.empty()) return true;
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 4))
          return false;
        // The text goes out behind its own four-byte length, which is why the limit above leaves
        // room for four more bytes.
        std::int32_t n = static_cast<std::int32_t>(text.size());
        return StoreSqlResValue(value, 4, &n, 4, text.data(), text.size());
      }
      default:
        // Short-text codes are digits and capitals; the fixed codes above are lower-case letters,
        // which sort after 'Z', so the two cannot collide.
        if (code > '0' && code <= 'Z') {
          if (e.vt != dao::kBstr && e.vt != dao::kString) return false;
          std::string_view text = TextOf(e, &scratch_);
          if (text.empty()) return true;
          // A text longer than its code can announce would be cut or its lead byte wrapped.
          if (text.size() > ShortCapacity(code)) return false;
          return StoreSqlResValue(value, static_cast<std::uint8_t>(text.size()), nullptr, 0,
                                  text.data(), text.size());
        }
        WriteLog("Unknown type field !");
        return false;
    }
  } catch (...) {
    return false;
  }
}

// Stops at the first cell that fails, leaving the row partly filled for TranslateRow to discard.
// The block is indexed by column first, then record.
bool TDAOTran::ConvertRow(SqlResRow* descriptors, SqlResRow* row, const dao::SafeArray& block,
                          std::int32_t r) {
  for (std::int32_t c = 0; c < row->Count; ++c)
    if (!ConvertValue(descriptors->Values[c]->Tag, row->Values[c], block.At(c, r))) return false;
  return true;
}

// *out is written only on success; on failure the guard frees the partial row.
bool TDAOTran::TranslateRow(SqlResRow* descriptors, const dao::SafeArray& block, std::int32_t row,
                            SqlResRow** out) {
  SqlResRow* made = NewSqlResRow(descriptors->Count);
  if (made == nullptr) {
    WriteLog("Cann't allocate memory for fields !");
    return false;
  }
  RowPtr guard(made);
  if (ConvertRow(descriptors, made, block, row)) {
    *out = guard.release();
    return true;
  }
  WriteLog("Translate error !");
  return false;
}

bool TDAOTran::Translate(SqlResTable** table) {
  SqlResTable* made = NewSqlResTable();
  if (made == nullptr) {
    WriteLog("Cann't allocate memory for table !");
    return false;
  }
  TablePtr result(made);
  SqlResRow* desc_raw = nullptr;
  if (!ReadDescriptors(&desc_raw)) return false;
  RowPtr desc(desc_raw);
  bool ok = true;
  auto& rs = dao::As<dao::Recordset>(Objects->Recordset);
  while (ok && !rs.Eof()) {
    // Fetches at most five records and moves the recordset past them, which is what brings the
    // loop to Eof. The last block may be shorter, so its upper bound sets the row count.
    dao::Variant block = rs.GetRows(5);
    if (block.arr == nullptr) throw dao::Error("Type mismatch");
    std::int32_t last = block.arr->UBound(2);
    if (last < 0) break;  // nothing fetched although not at the end: never loop forever
    for (std::int32_t r = 0; r <= last; ++r) {
      SqlResNode* node = NewSqlResNode();
      if (node == nullptr) {
        WriteLog("Cann't allocate memory for record !");
        ok = false;
        break;
      }
      SqlResRow* row = nullptr;
      bool translated = false;
      try {
        translated = TranslateRow(desc.get(), *block.arr, r, &row);
      } catch (...) {
        // The node belongs to no table until it is appended, so it has to be freed by hand on both
        // failure paths.
        FreeSqlResNodes(node);
        throw;
      }
      if (!translated) {
        FreeSqlResNodes(node);
        ok = false;
        break;
      }
      node->Row = row;
      AppendSqlResNode(made, node);
    }
  }
  if (!ok) return false;
  // The descriptors join the table only now; until then their own guard frees them, so no path
  // releases them twice.
  made->Fields = desc.release();
  *table = result.release();
  return true;
}
