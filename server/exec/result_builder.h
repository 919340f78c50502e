// TKivResultBuilder: turns the outcome of a request into the reply bytes a client receives.
//
// Replies (all integers 32-bit signed little-endian, texts 8-bit without terminator):
//   message/error: [len=n+5][tag 'S'|'E'][text n]
//   table:         [len=H+R+17]['S'][rows][cols][H][header H][row bytes R]
// TKivpreResultBuilder makes the two parts of a table reply (header text and row bytes).
//
// Every reply is a new ReplyDescriptor and a separately allocated buffer (KivAlloc); whoever
// receives it owns both and releases them with FreeReply (or moves the buffer out and releases
// the descriptor alone). A reply whose size would not fit its 32-bit length fields is refused.
// No state changes after construction; the builder is used by one thread at a time.
#ifndef KIV_SERVER_EXEC_RESULT_BUILDER_H_
#define KIV_SERVER_EXEC_RESULT_BUILDER_H_

#include <cstdint>
#include <string>

#include "shared/sql_res.h"

struct ReplyDescriptor {
  std::int32_t length;     // bytes in buffer; equal to the buffer's first 4 bytes
  std::int32_t fields;     // table reply: columns; message and error replies: 0
  std::int32_t rows;       // table reply: rows; message and error replies: 1
  std::uint8_t* buffer;    // KivAlloc block of `length` bytes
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

class TKivpreResultBuilder {
 public:
  // The header part for the descriptor row; false (and *part null) on failure or a null row.
  bool BuildHeader(const SqlResRow* fields, ReplyPart** part) const;
  // The row part for the chain starting at `first`; false (and *part null) on failure.
  bool BuildRows(const SqlResNode* first, ReplyPart** part) const;
  static void FreeReplyPart(ReplyPart* part);
};

class TKivResultBuilder {
 public:
  // Creates the pre-result builder; when that fails HasPreBuilder is false.
  TKivResultBuilder();
  ~TKivResultBuilder();
  TKivResultBuilder(const TKivResultBuilder&) = delete;
  TKivResultBuilder& operator=(const TKivResultBuilder&) = delete;

  bool HasPreBuilder() const { return pre_ != nullptr; }

  // The error reply ('E') / message reply ('S') for `text`. False (and *reply untouched) when
  // the reply cannot be allocated.
  bool BuildErrorReply(const std::string& text, ReplyDescriptor** reply) const;
  bool BuildMessageReply(const std::string& text, ReplyDescriptor** reply) const;

  // The table reply for `table`, which is only read. 1: built; 0: a part failed or there is no
  // pre-result builder; -1: the parts were built but the reply could not be allocated.
  std::int32_t BuildTableReply(const SqlResTable* table, ReplyDescriptor** reply) const;

  const char SuccessTag = 'S';
  const char ErrorTag = 'E';

 private:
  TKivpreResultBuilder* pre_ = nullptr;
};

#endif  // KIV_SERVER_EXEC_RESULT_BUILDER_H_
