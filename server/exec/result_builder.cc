/*
 * Turns a result set, a message or an error text into one contiguous reply block. A table reply is
 * made in two passes: BuildTableReply has TKivpreResultBuilder write the header text and measure
 * the rows, then AssembleReply allocates a block of exactly the measured size and copies the rows
 * into it. The copying functions check nothing themselves, so they depend on the measuring pass
 * having accepted the same, unchanged chain. Text replies skip the parts and go through
 * BuildTextReply, which works even without a pre-result builder. Failures travel back as false,
 * null or a result code, with the blocks taken so far already released.
 */
#include "server/exec/result_builder.h"

#include <cstring>
#include <limits>
#include <new>

#include "shared/kiv_alloc.h"

namespace {

// Held in 64 bits so that limits such as kMaxInt32 - kTableFrame are compared with 64-bit totals
// before anything is narrowed.
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
// Fixed part of a table reply: length, tag, rows, columns, header length.
constexpr std::int64_t kTableFrame = 4 + 1 + 4 + 4 + 4;
// Fixed part of a message or error reply: length, tag.
constexpr std::int64_t kTextFrame = 4 + 1;

constexpr std::uint8_t kColumnEnd = 0x12;
constexpr std::uint8_t kHeaderEnd = 0x14;

// Shifting an unsigned value fixes the byte order whatever the host's own order is, and `at` needs
// no alignment: 300 (0x12C) is written as 2C 01 00 00.
void PutInt32(std::uint8_t* at, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v >> 16);
  at[3] = static_cast<std::uint8_t>(v >> 24);
}

// The inverse of PutInt32. The bytes are widened to unsigned before shifting; a plain int would
// have its sign bit hit by at[3] << 24 when that byte is 0x80 or more.
std::int32_t GetInt32(const std::uint8_t* at) {
  std::uint32_t v = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                    (static_cast<std::uint32_t>(at[2]) << 16) |
                    (static_cast<std::uint32_t>(at[3]) << 24);
  return static_cast<std::int32_t>(v);
}

// For a column descriptor the name is the zero-terminated text in Data, and Size is not its length
// but the declared size that TypeText prints. A null Data counts as an empty name.
std::size_t NameLength(const SqlResValue& value) {
  return value.Data == nullptr ? 0 : std::strlen(reinterpret_cast<const char*>(value.Data));
}

// True when a reader that knows the column's type code can follow the value: the lead byte
// announces exactly the bytes written for it.
bool ValueFitsColumn(std::uint8_t code, const SqlResValue& value) {
  // Lead byte 0 means that no data follows, whatever the column's type, so such a value must not
  // bring any bytes.
  if (value.Tag == 0) return value.Size == 0;
  if (value.Size <= 0 || value.Data == nullptr) return false;
  switch (code) {
    case 'b':
      return value.Tag == 1 && value.Size == 1 && value.Data[0] <= 1;
    case 'i':
    case 'd':
      return value.Tag == 4 && value.Size == 4;
    case 'f':
    case 'c':
      return value.Tag == 8 && value.Size == 8;
    case 's':
    case 'm':
      // Here lead byte 4 announces a 4-byte length that is itself part of Data: a text of 10 bytes
      // has Size 14 and begins with 0A 00 00 00. The sum is made in 64 bits so that a length near
      // the 32-bit maximum cannot wrap into a match.
      return value.Tag == 4 && value.Size >= 4 &&
             static_cast<std::int64_t>(GetInt32(value.Data)) + 4 == value.Size;
    default:  // short texts (and any other code): the lead byte is the data's length
      // A 5-byte text needs lead byte 5; any other lead byte would make a reader lose its place in
      // all the data after it.
      return value.Tag == value.Size;
  }
}

}  // namespace

void FreeReply(ReplyDescriptor* reply) {
  if (reply == nullptr) return;
  // The buffer goes first because its address is stored in the descriptor.
  KivFree(reply->buffer);
  KivFree(reply);
}

void FreeReplyDescriptor(ReplyDescriptor* reply) { KivFree(reply); }

// ---- TKivpreResultBuilder --------------------------------------------------------------------

ReplyPart* TKivpreResultBuilder::NewReplyPart() {
  auto* part = static_cast<ReplyPart*>(KivAlloc(sizeof(ReplyPart)));
  if (part == nullptr) return nullptr;
  // KivAlloc hands out raw storage here, so each field is set by hand. `bytes` must be null before
  // a failure path passes the part to FreeReplyPart, which reads it.
  part->count = 0;
  part->length = 0;
  part->bytes = nullptr;
  return part;
}

void TKivpreResultBuilder::FreeReplyPart(ReplyPart* part) {
  if (part == nullptr) return;
  KivFree(part->bytes);
  KivFree(part);
}

// Takes three blocks in turn (list, entry, name), and a failure at any of them releases the
// earlier ones. Count becomes 1 only once the entry is complete. The name is copied with its zero
// byte, 4 bytes in all, because BuildHeader measures it with strlen.
NameSrcTblList* TKivpreResultBuilder::NewSourceTables() {
  static constexpr char kName[] = "xxx";
  auto* list = static_cast<NameSrcTblList*>(KivAlloc(sizeof(NameSrcTblList)));
  if (list == nullptr) return nullptr;
  list->Count = 0;
  list->Items = static_cast<NameSrcTbl*>(KivAlloc(sizeof(NameSrcTbl)));
  if (list->Items == nullptr) {
    KivFree(list);
    return nullptr;
  }
  auto* name = static_cast<char*>(KivAlloc(sizeof kName));
  if (name == nullptr) {
    KivFree(list->Items);
    KivFree(list);
    return nullptr;
  }
  std::memcpy(name, kName, sizeof kName);
  list->Items[0].Name = name;
  list->Items[0].Flag = 'X';
  list->Count = 1;
  return list;
}

void TKivpreResultBuilder::FreeSourceTables(NameSrcTblList* list) {
  if (list == nullptr) return;
  if (list->Items != nullptr) {
    for (std::int32_t i = 0; i < list->Count; ++i) KivFree(list->Items[i].Name);
    KivFree(list->Items);
  }
  KivFree(list);
}

// Produces the digits from the lowest up and then copies them out in reverse: code 's' with Size
// -25 collects '5', '2' and yields "s-25", length 4. No zero byte is written, so callers must use
// the returned length.
int TKivpreResultBuilder::TypeText(const SqlResValue& value, char* out) {
  if (value.Tag != 's') {
    out[0] = static_cast<char>(value.Tag);
    return 1;
  }
  // "s" and the declared size in decimal, signed.
  out[0] = 's';
  int n = 1;
  // Widened before the sign is dropped, since -2147483648 has no positive 32-bit counterpart. Its
  // 10 digits just fill `digits`, and with "s-" the text takes all 12 bytes of kTypeTextMax.
  std::int64_t size = value.Size;
  if (size < 0) {
    out[n++] = '-';
    size = -size;
  }
  char digits[10];
  int d = 0;
  // The test comes after the first digit so that a size of 0 still gives "s0".
  do {
    digits[d++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (d > 0) out[n++] = digits[--d];
  return n;
}

// Measures all columns, allocates once, then writes; both loops must count the same pieces or the
// block is overrun. One column "id" with code 'i' gives "xxx.id i" and 0x12, 9 bytes, and the
// closing 0x14 makes the length 10.
bool TKivpreResultBuilder::BuildHeader(const SqlResRow* fields, ReplyPart** part) const {
  *part = nullptr;
  if (fields == nullptr || fields->Count < 0) return false;
  if (fields->Count > 0 && fields->Values == nullptr) return false;

  NameSrcTblList* tables = NewSourceTables();
  if (tables == nullptr) return false;
  // Points into the source-table list, so the list has to stay allocated until the writing loop is
  // done.
  const char* prefix = tables->Items[0].Name;
  const std::size_t prefix_length = std::strlen(prefix);

  // 1. Measure the text, refusing what a reader could not split or a 32-bit length not hold.
  std::int64_t length = 1;  // the closing 0x14
  for (std::int32_t i = 0; i < fields->Count; ++i) {
    const SqlResValue* value = fields->Values[i];
    if (value == nullptr) {
      FreeSourceTables(tables);
      return false;
    }
    std::size_t name_length = NameLength(*value);
    // A separator inside a name would look like the end of the column. The length is tested first
    // because an empty name may come with a null Data.
    if (name_length > 0 && std::memchr(value->Data, kColumnEnd, name_length) != nullptr) {
      FreeSourceTables(tables);
      return false;
    }
    char type_text[kTypeTextMax];
    // The three single bytes are the dot, the blank and the column end.
    length += static_cast<std::int64_t>(prefix_length) + 1 +
              static_cast<std::int64_t>(name_length) + 1 + TypeText(*value, type_text) + 1;
    // Tested after each column, and with the table frame set aside, so the narrowing to 32 bits
    // further down cannot lose anything.
    if (length > kMaxInt32 - kTableFrame) {
      FreeSourceTables(tables);
      return false;
    }
  }

  // 2. Allocate the part and its block (one byte more for the final zero).
  ReplyPart* header = NewReplyPart();
  if (header == nullptr) {
    FreeSourceTables(tables);
    return false;
  }
  // The extra byte is for the final zero, which header->length leaves out, so AssembleReply does
  // not copy it into the reply.
  header->bytes = static_cast<std::uint8_t*>(KivAlloc(static_cast<std::size_t>(length) + 1));
  if (header->bytes == nullptr) {
    FreeReplyPart(header);
    FreeSourceTables(tables);
    return false;
  }

  // 3. Write "prefix.name type" 0x12 per column, then 0x14 and the zero.
  std::uint8_t* at = header->bytes;
  for (std::int32_t i = 0; i < fields->Count; ++i) {
    const SqlResValue& value = *fields->Values[i];
    std::memcpy(at, prefix, prefix_length);
    at += prefix_length;
    *at++ = '.';
    std::size_t name_length = NameLength(value);
    if (name_length > 0) std::memcpy(at, value.Data, name_length);
    at += name_length;
    *at++ = ' ';
    char type_text[kTypeTextMax];
    int type_length = TypeText(value, type_text);
    std::memcpy(at, type_text, static_cast<std::size_t>(type_length));
    at += type_length;
    *at++ = kColumnEnd;
  }
  *at++ = kHeaderEnd;
  *at = 0;
  FreeSourceTables(tables);

  header->length = static_cast<std::int32_t>(length);
  header->count = fields->Count;
  *part = header;
  return true;
}

// Sums without checks, so RowsSize calls it only after it has gone through the row's values. An
// integer (4 bytes), an empty value and a 5-byte text give 3 + 4 + 0 + 5 = 12.
std::int64_t TKivpreResultBuilder::RowSize(const SqlResRow* row) {
  std::int64_t size = row->Count;  // the lead bytes
  for (std::int32_t i = 0; i < row->Count; ++i) size += row->Values[i]->Size;
  return size;
}

bool TKivpreResultBuilder::RowsSize(const SqlResRow* fields, const SqlResNode* first,
                                    std::int64_t* total, std::int64_t* count) {
  *total = 0;
  *count = 0;
  for (const SqlResNode* node = first; node != nullptr; node = node->Next) {
    const SqlResRow* row = node->Row;
    // CopyRows skips the same links; the two must agree or the measured total would not match the
    // bytes written.
    if (row == nullptr) continue;
    if (row->Count < 0 || (row->Count > 0 && row->Values == nullptr)) return false;
    // Rows of a set without columns are refused even when they hold no values: they would add to
    // the row count without a single byte to show for it.
    if (fields != nullptr && (row->Count != fields->Count || fields->Count == 0)) return false;
    for (std::int32_t i = 0; i < row->Count; ++i) {
      const SqlResValue* value = row->Values[i];
      // A negative size would shrink the total and so the block that CopyRow later fills.
      if (value == nullptr || value->Size < 0) return false;
      if (value->Size > 0 && value->Data == nullptr) return false;
      if (fields != nullptr && !ValueFitsColumn(fields->Values[i]->Tag, *value)) return false;
    }
    *total += RowSize(row);
    *count += 1;
    // The reply holds at least a one-byte header besides the rows.
    if (*total > kMaxInt32 - kTableFrame - 1 || *count > kMaxInt32) return false;
  }
  return true;
}

// Writes all lead bytes first, then the data in the same order. An integer with data 07 00 00 00
// followed by the text "ab" becomes 04 02 07 00 00 00 61 62, and 8 is returned.
std::int64_t TKivpreResultBuilder::CopyRow(const SqlResRow* row, std::uint8_t* destination) {
  std::uint8_t* at = destination;
  for (std::int32_t i = 0; i < row->Count; ++i) *at++ = row->Values[i]->Tag;
  for (std::int32_t i = 0; i < row->Count; ++i) {
    const SqlResValue& value = *row->Values[i];
    // An empty value may have a null Data, which memcpy must not be given even for zero bytes.
    if (value.Size == 0) continue;
    std::memcpy(at, value.Data, static_cast<std::size_t>(value.Size));
    at += value.Size;
  }
  return at - destination;
}

std::int64_t TKivpreResultBuilder::CopyRows(const SqlResNode* first, std::uint8_t* destination) {
  std::int64_t written = 0;
  for (const SqlResNode* node = first; node != nullptr; node = node->Next) {
    if (node->Row != nullptr) written += CopyRow(node->Row, destination + written);
  }
  return written;
}

bool TKivpreResultBuilder::MeasureRowsFor(const SqlResRow* fields, const SqlResNode* first,
                                          std::int64_t* total, std::int64_t* count) const {
  *total = 0;
  *count = 0;
  if (fields != nullptr && (fields->Count < 0 || (fields->Count > 0 && fields->Values == nullptr)))
    return false;
  if (fields != nullptr) {
    // RowsSize reads the type code of each column without testing the pointer, so null columns
    // have to be refused before it runs.
    for (std::int32_t i = 0; i < fields->Count; ++i) {
      if (fields->Values[i] == nullptr) return false;
    }
  }
  return RowsSize(fields, first, total, count);
}

bool TKivpreResultBuilder::BuildRowsFor(const SqlResRow* fields, const SqlResNode* first,
                                        ReplyPart** part) const {
  *part = nullptr;
  std::int64_t total = 0;
  std::int64_t count = 0;
  if (!MeasureRowsFor(fields, first, &total, &count)) return false;
  ReplyPart* rows = NewReplyPart();
  if (rows == nullptr) return false;
  rows->bytes = static_cast<std::uint8_t*>(KivAlloc(static_cast<std::size_t>(total)));
  if (rows->bytes == nullptr) {
    FreeReplyPart(rows);
    return false;
  }
  CopyRows(first, rows->bytes);
  // Neither cast can wrap: RowsSize has already refused totals and counts beyond 32 bits.
  rows->length = static_cast<std::int32_t>(total);
  rows->count = static_cast<std::int32_t>(count);
  *part = rows;
  return true;
}

// ---- TKivResultBuilder -----------------------------------------------------------------------

TKivResultBuilder::TKivResultBuilder() {
  // Taken from the same allocator as every reply block, so that its failure can be caused.
  void* block = KivAlloc(sizeof(TKivpreResultBuilder));
  // If the block cannot be had, pre_ stays null: table replies then return 0, while message and
  // error replies still work.
  if (block != nullptr) pre_ = new (block) TKivpreResultBuilder();
}

TKivResultBuilder::~TKivResultBuilder() {
  if (pre_ != nullptr) {
    // The object was placed in a KivAlloc block, so its destructor is called by hand and the block
    // returned to KivFree; `delete` would use a different allocator.
    pre_->~TKivpreResultBuilder();
    KivFree(pre_);
  }
}

ReplyDescriptor* TKivResultBuilder::NewReply(std::int64_t size) {
  if (size < 0 || size > kMaxInt32) return nullptr;
  auto* reply = static_cast<ReplyDescriptor*>(KivAlloc(sizeof(ReplyDescriptor)));
  if (reply == nullptr) return nullptr;
  reply->length = 0;
  reply->fields = 0;
  reply->rows = 0;
  reply->buffer = static_cast<std::uint8_t*>(KivAlloc(static_cast<std::size_t>(size)));
  if (reply->buffer == nullptr) {
    KivFree(reply);
    return nullptr;
  }
  return reply;
}

bool TKivResultBuilder::BuildTextReply(char tag, const std::string& text,
                                       ReplyDescriptor** reply) const {
  // The text ends at its first zero byte, like the zero-terminated text it stands for.
  const std::size_t n = std::strlen(text.c_str());
  // The frame is taken off the limit rather than added to n, so the test itself cannot overflow.
  // The longest accepted text has 2147483642 bytes.
  if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(kMaxInt32 - kTextFrame))
    return false;
  const std::int64_t size = static_cast<std::int64_t>(n) + kTextFrame;
  ReplyDescriptor* built = NewReply(size);
  if (built == nullptr) return false;
  built->length = static_cast<std::int32_t>(size);
  built->fields = 0;
  built->rows = 1;
  // The length counts its own 4 bytes: the message "abc" is sent as 08 00 00 00 'S' 'a' 'b' 'c'.
  PutInt32(built->buffer, built->length);
  built->buffer[4] = static_cast<std::uint8_t>(tag);
  if (n > 0) std::memcpy(built->buffer + kTextFrame, text.data(), n);
  *reply = built;
  return true;
}

bool TKivResultBuilder::BuildErrorReply(const std::string& text, ReplyDescriptor** reply) const {
  return BuildTextReply(ErrorTag, text, reply);
}

bool TKivResultBuilder::BuildMessageReply(const std::string& text, ReplyDescriptor** reply) const {
  return BuildTextReply(SuccessTag, text, reply);
}

bool TKivResultBuilder::AssembleReply(const ReplyPart& header, const SqlResNode* first,
                                      std::int64_t total, std::int64_t count,
                                      ReplyDescriptor** reply) const {
  // Header and rows were each limited on their own, but their sum may still exceed 32 bits; it is
  // formed in 64 bits so that NewReply can see and refuse it. A 10-byte header with 16 bytes of
  // rows gives 43.
  const std::int64_t size = kTableFrame + static_cast<std::int64_t>(header.length) + total;
  ReplyDescriptor* built = NewReply(size);  // refuses a size beyond 32 bits
  if (built == nullptr) return false;
  built->length = static_cast<std::int32_t>(size);
  built->fields = header.count;
  built->rows = static_cast<std::int32_t>(count);
  std::uint8_t* at = built->buffer;
  PutInt32(at, built->length);
  at[4] = static_cast<std::uint8_t>(SuccessTag);
  // Rows stand before columns on the wire: rows at offset 5, columns at 9, header length at 13,
  // and the header text from 17.
  PutInt32(at + 5, built->rows);
  PutInt32(at + 9, header.count);
  PutInt32(at + 13, header.length);
  at += kTableFrame;
  if (header.length > 0) std::memcpy(at, header.bytes, static_cast<std::size_t>(header.length));
  at += header.length;
  if (total > 0) TKivpreResultBuilder::CopyRows(first, at);
  *reply = built;
  return true;
}

// The rows go from the result set straight into the reply: the reply is the only copy of the
// row bytes, so a large read needs the result set and one reply's worth of memory, not two.
std::int32_t TKivResultBuilder::BuildTableReply(const SqlResTable* table,
                                                ReplyDescriptor** reply) const {
  if (pre_ == nullptr || table == nullptr) return 0;
  ReplyPart* header = nullptr;
  std::int64_t total = 0;
  std::int64_t count = 0;
  std::int32_t result = 0;
  // The order matters: a refused header skips the measuring, and the reply block is not allocated
  // until both have succeeded. After a failed BuildHeader `header` is null, which FreeReplyPart
  // below accepts.
  if (pre_->BuildHeader(table->Fields, &header) &&
      pre_->MeasureRowsFor(table->Fields, table->Head, &total, &count)) {
    result = AssembleReply(*header, table->Head, total, count, reply) ? 1 : -1;
  }
  TKivpreResultBuilder::FreeReplyPart(header);
  return result;
}
