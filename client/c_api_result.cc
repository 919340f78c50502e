// The C interface's replies (client/include/kivclient.h): receiving, decoding and the
// accessors of a kiv_result, over client/core.
#include <cstring>
#include <span>
#include <variant>

#include "client/c_api_internal.h"
#include "client/core/reply_decoder.h"

using kiv::client::core::CallError;

namespace kiv::client::capi {

// The decoded fields are reset first, so nothing from an earlier decode survives, and frame_type
// then picks one of three decoders. Each branch reports through ok, and a single block at the end
// turns a failure into KIV_REPLY_MALFORMED. The frame's own fields (frame_type, id, bytes) are
// left unchanged.
void DecodeInto(kiv_result* r) {
  r->text.clear();
  r->reason.clear();
  r->rows_changed = -1;
  r->transport_code = 0;
  r->engine = 0;
  r->error_offset = 0;
  r->table = Table{};
  const std::span<const std::uint8_t> bytes(r->bytes);
  DecodeError error;
  bool ok = true;
  if (r->frame_type == kiv::net::kTypeError) {
    // Set before the decoder runs; the failure block below replaces it when the payload does not
    // decode.
    r->kind = KIV_REPLY_TRANSPORT_ERROR;
    ok = kiv::net::DecodeErrorPayload(r->bytes.data(), r->bytes.size(), &r->transport_code,
                                      &r->text);
    // DecodeErrorPayload is given no DecodeError to fill, so the reason is supplied here for
    // error.Message() below.
    if (!ok) error.what = "transport error frame without a code";
  } else if (r->frame_type == kiv::net::kTypeInfo) {
    InfoReply info;
    ok = core::DecodeInfoReply(bytes, &info, &error);
    if (ok) {
      r->kind = KIV_REPLY_INFO;
      r->engine = info.engine;
      r->text = std::move(info.description);
    }
  } else {
    Reply reply;
    ok = core::DecodeReply(bytes, &reply, &error);
    if (ok) {
      if (auto* m = std::get_if<Message>(&reply)) {
        r->kind = KIV_REPLY_MESSAGE;
        r->text = std::move(m->text);
        // The count is taken from r->text because m->text has just been moved from.
        r->rows_changed = kiv::client::SplitMessageText(r->text).rows_changed;
      } else if (auto* e = std::get_if<ErrorReply>(&reply)) {
        r->kind = KIV_REPLY_ERROR;
        r->text = std::move(e->text);
        // The explicit std::string gives the result its own copy of the reason; text still holds
        // the whole error.
        r->reason = std::string(kiv::client::SplitErrorText(r->text).reason);
      } else {
        r->kind = KIV_REPLY_TABLE;
        // This branch relies on Table being the one alternative left in Reply: std::get throws on
        // a mismatch, and Guard would report that as KIV_ENOMEM.
        r->table = std::move(std::get<Table>(reply));
      }
    }
  }
  if (!ok) {
    r->kind = KIV_REPLY_MALFORMED;
    // DecodeErrorPayload was handed pointers into the result, so a code it may have stored before
    // failing is cleared here, and text is overwritten below.
    r->transport_code = 0;
    r->error_offset = error.offset;
    r->text = error.Message();
  }
}

}  // namespace kiv::client::capi

namespace {

using kiv::client::Value;

// Bounds check shared by the value accessors; null stands for a null result or a position outside
// the table. The column is checked against the column list and not against the row, so each row
// must hold one cell per column. The pointer lies inside the result and dies with it.
const Value* Cell(const kiv_result* r, std::size_t row, std::size_t column) {
  if (r == nullptr || row >= r->table.rows.size() || column >= r->table.columns.size())
    return nullptr;
  return &r->table.rows[row][column];
}

// The pointer is borrowed from the result. It is NUL-terminated, but a text with a NUL inside is
// longer than strlen says, so *len carries the exact size.
const char* Text(const std::string& s, size_t* len) {
  if (len != nullptr) *len = s.size();
  return s.c_str();
}

// Gives callers a valid empty C string instead of null, so they can print it without a check.
const char* Empty(size_t* len) {
  if (len != nullptr) *len = 0;
  return "";
}

// Argument errors return before Guard and leave conn->error as it was. After that *out is null
// unless the call succeeds. A reply that arrives but does not decode still returns KIV_OK; its
// kind says KIV_REPLY_MALFORMED.
int Receive(kiv_conn* conn, kiv_result** out, bool decode) {
  if (conn == nullptr || out == nullptr) return KIV_EUSAGE;
  *out = nullptr;
  return kiv::client::capi::Guard(conn, [&]() -> int {
    kiv::client::core::Frame frame;
    CallError error;
    if (!conn->connection.Receive(&frame, &error)) {
      conn->error = error.text;
      // The cast works because Failure's enumerators carry the values of kiv_status.
      return static_cast<int>(error.failure);
    }
    // The unique_ptr owns the result until release(), so an exception from decoding frees it.
    auto result = std::make_unique<kiv_result>();
    result->frame_type = frame.type;
    result->id = frame.id;
    result->bytes = std::move(frame.payload);
    if (decode) kiv::client::capi::DecodeInto(result.get());
    conn->error.clear();
    *out = result.release();
    return KIV_OK;
  });
}

}  // namespace

extern "C" {

int kiv_receive(kiv_conn* conn, kiv_result** out) { return Receive(conn, out, true); }

// The kind stays KIV_REPLY_UNDECODED and the table empty; the frame type, id and bytes can be
// passed to kiv_decode later.
int kiv_receive_frame(kiv_conn* conn, kiv_result** out) { return Receive(conn, out, false); }

// Decodes a copy of the caller's bytes without a connection. Guard gets no kiv_conn, so a failure
// is visible in the status alone.
int kiv_decode(uint8_t frame_type, uint32_t id, const void* bytes, size_t len, kiv_result** out) {
  if (out == nullptr) return KIV_EUSAGE;
  *out = nullptr;
  // A null pointer is accepted for an empty payload, that is, with len 0.
  if (bytes == nullptr && len > 0) return KIV_EUSAGE;
  return kiv::client::capi::Guard(nullptr, [&]() -> int {
    auto result = std::make_unique<kiv_result>();
    result->frame_type = frame_type;
    result->id = id;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    if (len > 0) result->bytes.assign(p, p + len);
    kiv::client::capi::DecodeInto(result.get());
    *out = result.release();
    return KIV_OK;
  });
}

// Null is accepted, as by delete. Pointers obtained from this result's accessors dangle
// afterwards.
void kiv_result_destroy(kiv_result* result) { delete result; }

int kiv_result_kind(const kiv_result* r) { return r == nullptr ? 0 : r->kind; }

uint8_t kiv_result_frame_type(const kiv_result* r) { return r == nullptr ? 0 : r->frame_type; }

uint32_t kiv_result_id(const kiv_result* r) { return r == nullptr ? 0 : r->id; }

// An empty vector's data() may be null, so an empty payload yields the address of a static byte,
// with *len 0; that byte is not payload.
const uint8_t* kiv_result_bytes(const kiv_result* r, size_t* len) {
  static const std::uint8_t kNone = 0;
  if (len != nullptr) *len = r == nullptr ? 0 : r->bytes.size();
  return r == nullptr || r->bytes.empty() ? &kNone : r->bytes.data();
}

const char* kiv_result_text(const kiv_result* r, size_t* len) {
  return r == nullptr ? Empty(len) : Text(r->text, len);
}

const char* kiv_result_reason(const kiv_result* r, size_t* len) {
  return r == nullptr ? Empty(len) : Text(r->reason, len);
}

// Null gives -1, the same as a reply without a count, because 0 is a real count.
int64_t kiv_result_rows_changed(const kiv_result* r) { return r == nullptr ? -1 : r->rows_changed; }

uint16_t kiv_result_transport_code(const kiv_result* r) {
  return r == nullptr ? 0 : r->transport_code;
}

uint8_t kiv_result_engine(const kiv_result* r) { return r == nullptr ? 0 : r->engine; }

size_t kiv_result_error_offset(const kiv_result* r) { return r == nullptr ? 0 : r->error_offset; }

// Replies other than tables report 0, since DecodeInto leaves them an empty table.
size_t kiv_result_column_count(const kiv_result* r) {
  return r == nullptr ? 0 : r->table.columns.size();
}

size_t kiv_result_row_count(const kiv_result* r) { return r == nullptr ? 0 : r->table.rows.size(); }

const char* kiv_result_column_name(const kiv_result* r, size_t column, size_t* len) {
  if (r == nullptr || column >= r->table.columns.size()) return Empty(len);
  return Text(r->table.columns[column].name, len);
}

uint8_t kiv_result_column_type(const kiv_result* r, size_t column) {
  if (r == nullptr || column >= r->table.columns.size()) return 0;
  return r->table.columns[column].code;
}

int32_t kiv_result_column_size(const kiv_result* r, size_t column) {
  if (r == nullptr || column >= r->table.columns.size()) return 0;
  return r->table.columns[column].size;
}

// The cases follow the order of the alternatives in Value, so reordering that variant requires the
// same change here. Index 0 and a position outside the table both come out as KIV_VALUE_NULL.
int kiv_value_type(const kiv_result* r, size_t row, size_t column) {
  const Value* v = Cell(r, row, column);
  if (v == nullptr) return KIV_VALUE_NULL;
  switch (v->index()) {
    case 1:
      return KIV_VALUE_BOOL;
    case 2:
      return KIV_VALUE_INT;
    case 3:
      return KIV_VALUE_DOUBLE;
    case 4:
      return KIV_VALUE_CURRENCY;
    case 5:
      return KIV_VALUE_DATE;
    case 6:
      return KIV_VALUE_TEXT;
    default:
      return KIV_VALUE_NULL;
  }
}

int kiv_value_is_null(const kiv_result* r, size_t row, size_t column) {
  return kiv_value_type(r, row, column) == KIV_VALUE_NULL ? 1 : 0;
}

// Reads bool and int cells without converting others: a double cell of 2.7 gives 0, not 2. Since 0
// is also a real value, kiv_value_type tells the cases apart.
int32_t kiv_value_int(const kiv_result* r, size_t row, size_t column) {
  const Value* v = Cell(r, row, column);
  if (v == nullptr) return 0;
  if (const auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int32_t>(v)) return *i;
  return 0;
}

// Int cells widen exactly, so 7 gives 7.0, and currency cells give their amount. A bool cell gives
// 0 even when true.
double kiv_value_double(const kiv_result* r, size_t row, size_t column) {
  const Value* v = Cell(r, row, column);
  if (v == nullptr) return 0;
  if (const auto* d = std::get_if<double>(v)) return *d;
  if (const auto* c = std::get_if<kiv::client::Currency>(v)) return c->amount;
  if (const auto* i = std::get_if<std::int32_t>(v)) return *i;
  return 0;
}

// Returns 1 for a date cell; otherwise returns 0 and leaves the outputs untouched. Each output
// pointer may be null.
int kiv_value_date(const kiv_result* r, size_t row, size_t column, int32_t* year, int32_t* month,
                   int32_t* day) {
  const Value* v = Cell(r, row, column);
  const auto* d = v == nullptr ? nullptr : std::get_if<kiv::client::Date>(v);
  if (d == nullptr) return 0;
  if (year != nullptr) *year = d->year;
  if (month != nullptr) *month = d->month;
  if (day != nullptr) *day = d->day;
  return 1;
}

// Numbers and dates are not formatted: an int cell of 5 gives "" with length 0, just as an empty
// text cell does.
const char* kiv_value_text(const kiv_result* r, size_t row, size_t column, size_t* len) {
  const Value* v = Cell(r, row, column);
  const auto* s = v == nullptr ? nullptr : std::get_if<std::string>(v);
  return s == nullptr ? Empty(len) : Text(*s, len);
}

void kiv_date_from_day_number(int32_t day_number, int32_t* year, int32_t* month, int32_t* day) {
  const kiv::client::Date d = kiv::client::core::DateFromDayNumber(day_number);
  if (year != nullptr) *year = d.year;
  if (month != nullptr) *month = d.month;
  if (day != nullptr) *day = d.day;
}

int64_t kiv_day_number_from_date(int32_t year, int32_t month, int32_t day) {
  return kiv::client::core::DayNumberFromDate(kiv::client::Date{year, month, day});
}

}  // extern "C"
