/*
 * Packs values into chunks as tagged byte records and decodes them again through a cursor made of
 * a chunk index and an offset. Reserve keeps each record whole within one chunk, which lets Next
 * decode it from a single pointer. Add all values before reading: once Next has stepped past the
 * last chunk, a value put into that chunk's spare room is missed until Rewind.
 */
#include "dblib/dao/row_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace dao {

namespace {

constexpr std::size_t kFirstChunk = 256;
constexpr std::size_t kLargestChunk = 1 << 20;

}  // namespace

char* RowBuffer::Reserve(std::size_t size) {
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    if (last.capacity - last.size >= size) {
      char* at = last.bytes.get() + last.size;
      last.size += size;
      return at;
    }
  }
  std::size_t next =
      chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
  // A record larger than the planned chunk sets the size: after a 256-byte chunk, a 1000-byte text
  // needs 1005 bytes, not 512.
  if (next < size) next = size;
  Chunk c;
  c.bytes.reset(new char[next]);
  c.capacity = next;
  c.size = size;
  capacity_ += next;
  chunks_.push_back(std::move(c));
  return chunks_.back().bytes.get();
}

void RowBuffer::Put(int kind, const void* payload, std::size_t size) {
  char* at = Reserve(1 + size);
  at[0] = static_cast<char>(kind);
  if (size > 0) std::memcpy(at + 1, payload, size);
}

void RowBuffer::AddBytes(int kind, const void* bytes, std::size_t size) {
  // Checked before the cast, which would otherwise cut the length and misplace every later record.
  if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("value too long");
  auto n = static_cast<std::uint32_t>(size);
  char* at = Reserve(1 + sizeof n + size);
  at[0] = static_cast<char>(kind);
  std::memcpy(at + 1, &n, sizeof n);
  if (size > 0) std::memcpy(at + 1 + sizeof n, bytes, size);
}

RowBuffer::Value RowBuffer::Next() {
  Value v;
  while (read_chunk_ < chunks_.size() && read_at_ >= chunks_[read_chunk_].size) {
    ++read_chunk_;
    read_at_ = 0;
  }
  if (read_chunk_ >= chunks_.size()) return v;
  const char* at = chunks_[read_chunk_].bytes.get() + read_at_;
  v.kind = at[0];
  switch (v.kind) {
    case 1:
      // Copied because payloads follow a one-byte tag and may be unaligned.
      std::memcpy(&v.i, at + 1, sizeof v.i);
      read_at_ += 1 + sizeof v.i;
      break;
    case 2:
      std::memcpy(&v.d, at + 1, sizeof v.d);
      read_at_ += 1 + sizeof v.d;
      break;
    case 3:
    case 4: {
      std::uint32_t n = 0;
      std::memcpy(&n, at + 1, sizeof n);
      v.s = std::string_view(at + 1 + sizeof n, n);
      read_at_ += 1 + sizeof n + n;
      break;
    }
    default:
      read_at_ += 1;
      break;
  }
  return v;
}

void RowBuffer::Rewind() {
  read_chunk_ = 0;
  read_at_ = 0;
}

void RowBuffer::Clear() {
  chunks_.clear();
  // clear() alone would keep the vector's own array allocated.
  chunks_.shrink_to_fit();
  capacity_ = 0;
  Rewind();
}

}  // namespace dao
