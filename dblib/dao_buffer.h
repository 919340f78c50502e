// TDBuffer, TDSCRBuf, TDEDTBuf: cut a script or edit-block request into statements.
//
// The request text (its bytes without the last one when that is the terminating zero; up to the
// first zero byte) is split into lines at CR, LF or CR LF. A script (TDSCRBuf) joins the
// non-empty lines between "GO" lines into one statement, with CR LF between them; an empty
// statement (two GO lines in a row, a leading GO) is skipped, and the lines after it still run.
// An edit block (TDEDTBuf) starts a statement at every line that begins with INSERT, DELETE or
// UPDATE (any case, no leading blank) and ends each line with CR LF; empty lines that would make
// an empty statement are passed over the same way. Either way every line keeps its end, so a
// "--" comment never reaches into the next line. Every statement is non-empty and made of the
// text's bytes in their order, with only those line ends added. A buffer lives for one worker
// operation, on its thread.
#ifndef KIV_DBLIB_DAO_BUFFER_H_
#define KIV_DBLIB_DAO_BUFFER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TDBuffer {
 public:
  // Copies and splits the `length` bytes of `data`, less the last one when it is a zero. Lines
  // stays null when length < 1 or data is null.
  TDBuffer(const char* data, std::int32_t length);

  std::string Text;
  std::int32_t Position;
  std::unique_ptr<std::vector<std::string>> Lines;
  // Text's characters after a successful NextStatement; null otherwise.
  const char* Statement;

 protected:
  std::int32_t LineCount() const { return static_cast<std::int32_t>(Lines->size()); }
  // The NextStatement both kinds share: `gather` appends to Text the statement whose lines
  // start at the index it is given (below LineCount()) and returns the index after them; it is
  // called again while Text stays empty and lines remain. 1: Statement points at Text; 0: no
  // statement left; -1: the buffer has no Lines.
  template <typename Gather>
  std::int32_t NextWith(Gather gather) {
    Text.clear();
    if (Lines == nullptr) return -1;
    Statement = nullptr;
    const std::int32_t count = LineCount();
    while (Text.empty() && Position < count) Position = gather(Position);
    if (!Text.empty()) Statement = Text.c_str();
    return Statement != nullptr ? 1 : 0;
  }
};

class TDSCRBuf : public TDBuffer {
 public:
  using TDBuffer::TDBuffer;
  // 1: a statement is ready in Statement; 0: none left; -1: the buffer has no Lines.
  std::int32_t NextStatement();
};

class TDEDTBuf : public TDBuffer {
 public:
  using TDBuffer::TDBuffer;
  // 1: a statement is ready in Statement; 0: none left; -1: the buffer has no Lines.
  std::int32_t NextStatement();
  // True when the line's first six characters are INSERT, DELETE or UPDATE, in any case.
  static bool IsEditStatement(const std::string& line);
};

#endif  // KIV_DBLIB_DAO_BUFFER_H_
