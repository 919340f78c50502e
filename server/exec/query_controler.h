// TKivQueryControler: tells what kind of request a client sent, from the first word of the
// request text alone. Stateless; may be called from any thread.
//
// The server's data worker uses it to take a request apart (user field or not, and the class);
// the client library uses the same code to build payloads that the server cannot misread, so
// both sides always agree on how a text is classified.
#ifndef KIV_SERVER_EXEC_QUERY_CONTROLER_H_
#define KIV_SERVER_EXEC_QUERY_CONTROLER_H_

#include <cstdint>

// Request classes.
enum : std::int32_t {
  kQueryNone = 0,    // not a request (error 22)
  kQuerySelect = 1,  // "select", or the whole word "with" or "explain": read
  kQueryEdit = 2,    // "update", "delete", "insert": edit block
  kQueryStored = 3,  // "stored": read of a stored query
  kQueryScript = 4,  // "script": script
};

class TKivQueryControler {
 public:
  // Class of the `length` bytes at `bytes` (which need not end with a zero byte). `*position`
  // receives the position of the keyword's first letter when the class is not kQueryNone.
  std::int32_t Classify(const std::uint8_t* bytes, std::int32_t length,
                        std::int32_t* position) const;
  // Position of the first ASCII letter, or -1 (also for length <= 0).
  static std::int32_t FirstLetter(const std::uint8_t* bytes, std::int32_t length);
  // Class of the bytes at `bytes`, `remaining` of them, that begin with a letter:
  // 1. their first 6 bytes compared case-insensitively with the keywords in the order select,
  //    stored, script, update, delete, insert (nothing after the 6 letters is looked at);
  // 2. else kQuerySelect when they begin with the word "with" or "explain" in any case, followed
  //    by a byte that cannot continue a name (not a letter, digit, "_", "$" or a byte above
  //    127) or by nothing;
  // 3. else kQueryNone (also when too few bytes remain for any of them).
  static std::int32_t MatchKeyword(const std::uint8_t* bytes, std::int32_t remaining);
};

#endif  // KIV_SERVER_EXEC_QUERY_CONTROLER_H_
