/*
 * Applies a request such as "orders:qty=1;note=none" to the field definitions of one table. The
 * shape of the text is checked by counting separators, then the table is found by name and put in
 * the TableDef slot, where FindField looks up the fields. Defaults are set item by item, so a
 * failure midway leaves the earlier ones set.
 */
#include "dblib/dao_worker_ex.h"

#include "dblib/dao/engine.h"
#include "dblib/dao/settings.h"
#include "dblib/dao_worker.h"

std::int32_t TDAOWorkerEx::CountChar(const char* data, std::int32_t length, char byte) {
  std::int32_t n = 0;
  for (std::int32_t k = 0; data != nullptr && k < length; ++k)
    if (data[k] == byte) ++n;
  return n;
}

std::int32_t TDAOWorkerEx::FindChar(const char* data, std::int32_t length, std::int32_t from,
                                    char byte) {
  for (std::int32_t k = from < 0 ? 0 : from; data != nullptr && k < length; ++k)
    if (data[k] == byte) return k;
  return -1;
}

std::int32_t TDAOWorkerEx::FindTable(const std::string& name) {
  auto& db = dao::As<dao::Database>(Objects->Database);
  std::int32_t count = dao::As<dao::Collection<dao::TableDef>>(db.TableDefs()).Count();
  for (std::int32_t i = 0; i < count; ++i)
    if (dao::LowerUtf8(dao::As<dao::TableDef>(db.TableDefs(i)).Name()) == name) return i;
  return -1;
}

// Searches the definition in the TableDef slot, so SetDefaultValue fills that slot first.
std::int32_t TDAOWorkerEx::FindField(const std::string& name) {
  auto& td = dao::As<dao::TableDef>(Objects->TableDef);
  std::int32_t count = dao::As<dao::Collection<dao::Field>>(td.Fields()).Count();
  for (std::int32_t i = 0; i < count; ++i)
    if (dao::LowerUtf8(dao::As<dao::Field>(td.Fields(i)).Name()) == name) return i;
  return -1;
}

bool TDAOWorkerEx::SetDefaultValue(const char* data, std::int32_t length) {
  // With null data the length becomes 0, giving one item and no '=', so the count check returns
  // before the pointer is used.
  if (data == nullptr || length < 0) length = 0;
  const std::int32_t items = CountChar(data, length, ';') + 1;
  // One ';' means two items, which need two '='. A trailing ';' or a value holding '=' upsets the
  // count and the request is refused.
  if (items != CountChar(data, length, '=')) return false;
  std::int32_t colon = FindChar(data, length, 0, ':');
  if (colon == -1) return false;
  std::string table = dao::LowerUtf8(dao::FromAnsi(std::string(data, colon)));
  std::int32_t t = FindTable(table);
  if (t == -1) return false;
  Objects->TableDef = dao::As<dao::Database>(Objects->Database).TableDefs(t);
  std::int32_t start = colon + 1;
  for (std::int32_t n = 0; n < items; ++n) {
    std::int32_t end = FindChar(data, length, start, ';');
    if (end == -1) end = length;
    // For "t:a=1;b=2" the first item runs from 2 to 5 and the next starts at 6; with no further
    // ';' it ends at the length, 9.
    std::string item = start < end ? std::string(data + start, end - start) : std::string();
    std::size_t eq = item.find('=');  // 1-based position eq = this + 1
    std::string name = eq == std::string::npos ? std::string() : item.substr(0, eq);
    std::string value = eq == std::string::npos ? item : item.substr(eq + 1);
    start = end + 1;
    std::int32_t f = FindField(dao::LowerUtf8(dao::FromAnsi(name)));
    // An unknown field is passed over and the call still returns true.
    if (f == -1) continue;
    dao::As<dao::Field>(dao::As<dao::TableDef>(Objects->TableDef).Fields(f))
        .DefaultValue(dao::FromAnsi(value));
  }
  return true;
}
