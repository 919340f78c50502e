// TDAOTran: turns the worker's open Recordset into a result set (shared/sql_res.h).
//
// Reads the field descriptors (name, size, type code), then fetches the rows five at a time with
// GetRows and converts every value by its column's type code. The translator owns nothing but
// itself: the object slots and the log writer are the worker's. Its own log lines carry no time
// stamp. Guarded: the name pass and each value conversion; every other engine call raises. A
// failed or raised translation releases everything it built. Used on the worker's thread.
#ifndef KIV_DBLIB_DAO_TRAN_H_
#define KIV_DBLIB_DAO_TRAN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dblib/dao/variant.h"

struct DAOObjects;
struct SqlResRow;
struct SqlResTable;
struct SqlResValue;
class TKivMessager;

class TDAOTran {
 public:
  TDAOTran(DAOObjects* objects, TKivMessager* messager) : Objects(objects), Messager(messager) {}

  // Builds the whole result set; on success *table receives it (the caller owns it).
  bool Translate(SqlResTable** table);
  bool ReadDescriptors(SqlResRow** descriptors);
  bool AllocNames(SqlResRow* descriptors);
  static std::uint8_t TypeCode(std::int32_t type, std::int32_t size);
  bool TranslateRow(SqlResRow* descriptors, const dao::SafeArray& block, std::int32_t row,
                    SqlResRow** out);
  bool ConvertRow(SqlResRow* descriptors, SqlResRow* row, const dao::SafeArray& block,
                  std::int32_t r);
  bool ConvertValue(std::uint8_t code, SqlResValue* value, const dao::Variant& element);
  void WriteLog(std::string_view text);

  DAOObjects* Objects;
  TKivMessager* Messager;

 private:
  // Sizes of the name buffers AllocNames made, per column.
  std::vector<std::size_t> name_sizes_;
  // A value's text converted to the client's code page, reused from value to value.
  std::string scratch_;
};

#endif  // KIV_DBLIB_DAO_TRAN_H_
