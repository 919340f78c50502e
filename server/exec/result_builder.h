// TKivResultBuilder: turns the outcome of a request into the reply bytes a client receives.
//
// Replies (all integers 32-bit signed little-endian, texts 8-bit without terminator):
//   message/error: [len=n+5][tag 'S'|'E'][text n]
//   table:         [len=H+R+17]['S'][rows][cols][H][header H][row bytes R]
// Header text: per column "xxx." name ' ' type-text 0x12, then one 0x14. The type text is
// "s" and the declared size in decimal for code 's', else the code byte alone.
// Row bytes: per row one lead byte per value, then the data of every value with Size != 0.
// TKivpreResultBuilder makes the two parts of a table reply (header text and row bytes); a
// table reply takes its header part and copies the row bytes from the result set straight into
// the reply, so the row bytes exist once.
//
// Every reply is a new ReplyDescriptor and a separately allocated buffer (KivAlloc); whoever
// receives it owns both and releases them with FreeReply (or moves the buffer out and releases
// the descriptor alone). Intermediate parts are always released before an operation returns,
// and a failed operation leaves nothing allocated.
//
// Sizes are computed in 64 bits: a reply whose length or counts would not fit their 32-bit
// fields is refused (the operation fails), never written with a wrapped length. A table reply
// is also refused when the result set would not read back unambiguously: a column name holding
// the separator byte 0x12, a row whose value count differs from the columns', a value whose
// lead byte and size disagree with its column's type (or a yes/no byte other than 0 and 1),
// or rows in a set without columns.
//
// No state changes after construction; the builder is used by one thread at a time (the worker
// thread, or the main thread for self-tests and the standing reply).
#ifndef KIV_SERVER_EXEC_RESULT_BUILDER_H_
#define KIV_SERVER_EXEC_RESULT_BUILDER_H_

#include <cstdint>
#include <string>

#include "shared/sql_res.h"

struct ReplyDescriptor {
  std::int32_t length;   // bytes in buffer; equal to the buffer's first 4 bytes
  std::int32_t fields;   // table reply: columns; message and error replies: 0
  std::int32_t rows;     // table reply: rows; message and error replies: 1
  std::uint8_t* buffer;  // KivAlloc block of `length` bytes
};

// Releases the buffer and then the descriptor; null is accepted.
void FreeReply(ReplyDescriptor* reply);
// Releases the descriptor record alone (its buffer has been moved elsewhere).
void FreeReplyDescriptor(ReplyDescriptor* reply);

struct ReplyPart {
  std::int32_t count;   // header: columns; rows: rows
  std::int32_t length;  // bytes in the part
  std::uint8_t* bytes;  // KivAlloc block; the header's has one more byte, a zero
};

// A source-table entry of the header: every column is prefixed with the first entry's name.
// The list always holds exactly one entry, "xxx" with the flag 'X'. All blocks are KivAlloc'ed.
struct NameSrcTbl {
  char* Name;  // zero-terminated
  char Flag;
};
struct NameSrcTblList {
  std::int32_t Count;
  NameSrcTbl* Items;  // Count entries
};

class TKivpreResultBuilder {
 public:
  // The header part for the descriptor row; false (and *part null) on failure or a null row.
  // The caller releases the part with FreeReplyPart.
  bool BuildHeader(const SqlResRow* fields, ReplyPart** part) const;
  // The row part for the chain starting at `first` (links without a row are skipped); false
  // (and *part null) on failure. The caller releases the part with FreeReplyPart.
  bool BuildRows(const SqlResNode* first, ReplyPart** part) const {
    return BuildRowsFor(nullptr, first, part);
  }
  // As BuildRows, and when `fields` is set every row is checked against the columns: same
  // value count, and lead bytes and sizes that a reader of the column's type can follow.
  bool BuildRowsFor(const SqlResRow* fields, const SqlResNode* first, ReplyPart** part) const;
  // The checks of BuildRowsFor without the part: the byte total and row count the row part
  // would have; false when BuildRowsFor would refuse the chain. Allocates nothing.
  bool MeasureRowsFor(const SqlResRow* fields, const SqlResNode* first, std::int64_t* total,
                      std::int64_t* count) const;
  // Writes the row bytes of the chain (as a row part holds them) to `destination`, which has
  // room for the total MeasureRowsFor gave; returns the bytes written.
  static std::int64_t CopyRows(const SqlResNode* first, std::uint8_t* destination);

  static ReplyPart* NewReplyPart();
  static void FreeReplyPart(ReplyPart* part);  // null is accepted

  // Longest type text: "s" and a signed 32-bit number.
  static constexpr int kTypeTextMax = 12;
  // Writes the type text of a descriptor value to `out` (kTypeTextMax bytes); returns its
  // length.
  static int TypeText(const SqlResValue& value, char* out);

  // The source-table list, or null when an allocation fails (nothing left allocated).
  static NameSrcTblList* NewSourceTables();
  static void FreeSourceTables(NameSrcTblList* list);  // null is accepted

 private:
  // Byte total and row count of the chain in 64 bits; false when a row or value is malformed
  // (or does not fit `fields`, when set) or the totals overflow 32 bits.
  static bool RowsSize(const SqlResRow* fields, const SqlResNode* first, std::int64_t* total,
                       std::int64_t* count);
  static std::int64_t RowSize(const SqlResRow* row);
  static std::int64_t CopyRow(const SqlResRow* row, std::uint8_t* destination);
};

class TKivResultBuilder {
 public:
  // Creates the pre-result builder; when that fails HasPreBuilder is false.
  TKivResultBuilder();
  ~TKivResultBuilder();
  TKivResultBuilder(const TKivResultBuilder&) = delete;
  TKivResultBuilder& operator=(const TKivResultBuilder&) = delete;

  bool HasPreBuilder() const { return pre_ != nullptr; }

  // The error reply ('E') / message reply ('S') for `text` (taken up to its first zero byte,
  // as a zero-terminated text). False (and *reply untouched) when the reply cannot be
  // allocated or would be too long. The caller releases the reply with FreeReply.
  bool BuildErrorReply(const std::string& text, ReplyDescriptor** reply) const;
  bool BuildMessageReply(const std::string& text, ReplyDescriptor** reply) const;

  // The table reply for `table`, which is only read. 1: built; 0: a part failed, the set was
  // refused, or there is no pre-result builder; -1: the parts were built but the reply could
  // not be allocated (or would be too long). *reply is set only for 1; the caller releases it
  // with FreeReply. The caller keeps and releases the result set.
  std::int32_t BuildTableReply(const SqlResTable* table, ReplyDescriptor** reply) const;

  const char SuccessTag = 'S';
  const char ErrorTag = 'E';

 private:
  bool BuildTextReply(char tag, const std::string& text, ReplyDescriptor** reply) const;
  // A descriptor with all counts 0 and a buffer of `size` bytes, or null (nothing allocated).
  static ReplyDescriptor* NewReply(std::int64_t size);
  // The whole table reply from its header part and the rows of the chain at `first`, copied
  // straight from the result set (`total` bytes in `count` rows, as MeasureRowsFor gave them);
  // false when it cannot be allocated.
  bool AssembleReply(const ReplyPart& header, const SqlResNode* first, std::int64_t total,
                     std::int64_t count, ReplyDescriptor** reply) const;

  TKivpreResultBuilder* pre_ = nullptr;
};

#endif  // KIV_SERVER_EXEC_RESULT_BUILDER_H_
