// TDAOWorkerEx: sets default values of fields of one table ("table:field=value;field=value").
//
// Made by the worker for one SetDefaultValue call and destroyed right after it; it owns nothing
// (the object slots are the worker's) and fills the TableDef slot. Names are compared in small
// letters; a field that does not exist is skipped. None of its engine calls is guarded: a
// failure leaves the operation. Used on the worker's thread.
#ifndef KIV_DBLIB_DAO_WORKER_EX_H_
#define KIV_DBLIB_DAO_WORKER_EX_H_

#include <cstdint>
#include <string>

struct DAOObjects;

class TDAOWorkerEx {
 public:
  explicit TDAOWorkerEx(DAOObjects* objects) : Objects(objects) {}

  // False when the request fails the count check, has no ":" or names no table.
  bool SetDefaultValue(const char* data, std::int32_t length);
  static std::int32_t CountChar(const char* data, std::int32_t length, char byte);
  static std::int32_t FindChar(const char* data, std::int32_t length, std::int32_t from, char byte);
  // Index of the table definition / field whose lower-case name is `name` (UTF-8), or -1.
  std::int32_t FindTable(const std::string& name);
  std::int32_t FindField(const std::string& name);

  DAOObjects* Objects;
};

#endif  // KIV_DBLIB_DAO_WORKER_EX_H_
