// row_buffer: the values of a query's rows, held compactly between the step that read them and
// the GetRows that hands them out.
//
// Values are appended in row order (column by column) and read back once, in the same order.
// Each takes one kind byte and its payload: 8 bytes for an integer or a real, a 4-byte length
// and the bytes for a text or a blob, nothing for a null. The bytes live in a few large chunks
// (growing from 256 bytes to 1 MiB), so a value costs no allocation of its own and a large result
// no copying when the store grows. Texts read back are views into the store and stay valid until
// Clear. Owned by its Recordset; used on one thread.
#ifndef KIV_DBLIB_DAO_ROW_BUFFER_H_
#define KIV_DBLIB_DAO_ROW_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace dao {

class RowBuffer {
 public:
  // One value as read back. kind: SQLite's type number (1 integer, 2 float, 3 text, 4 blob,
  // 5 null).
  struct Value {
    int kind = 5;
    std::int64_t i = 0;
    double d = 0;
    std::string_view s;
  };

  RowBuffer() = default;
  RowBuffer(RowBuffer&&) = default;
  RowBuffer& operator=(RowBuffer&&) = default;

  void AddNull() { Put(5, nullptr, 0); }
  void AddInt(std::int64_t v) { Put(1, &v, sizeof v); }
  void AddReal(double v) { Put(2, &v, sizeof v); }
  // kind 3 (text) or 4 (blob). Raises std::length_error for a value beyond 32-bit lengths.
  void AddBytes(int kind, const void* bytes, std::size_t size);

  // The next value in the order they were added; a value of kind 5 past the end.
  Value Next();
  // Starts reading from the first value again.
  void Rewind();

  // Bytes the store holds in its chunks.
  std::size_t Capacity() const { return capacity_; }
  // Releases every chunk.
  void Clear();

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;  // bytes in use
    std::size_t capacity = 0;
  };
  void Put(int kind, const void* payload, std::size_t size);
  char* Reserve(std::size_t size);

  std::vector<Chunk> chunks_;
  std::size_t capacity_ = 0;
  std::size_t read_chunk_ = 0;
  std::size_t read_at_ = 0;
};

}  // namespace dao

#endif  // KIV_DBLIB_DAO_ROW_BUFFER_H_
