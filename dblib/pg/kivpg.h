// kivpg: the exports of kivpg.so beyond those it shares with kivdao.so (dblib/kivdao.h), which
// it has with the same signatures, result sets and allocator rules.
//
// _MessageDBDAO and _EngineKindDBDAO are optional for a caller: it binds them when present.
#ifndef KIV_DBLIB_PG_KIVPG_H_
#define KIV_DBLIB_PG_KIVPG_H_

#include <cstdint>

#include "dblib/kivdao.h"

extern "C" {

// Writes the engine's own message of the last call on this thread that failed (UTF-8,
// zero-terminated, cut to size - 1 bytes; nothing written when buffer is null or size < 1) and
// returns the message's full length; 0 when the last call did not fail. Raises nothing.
KIVDAO_EXPORT std::int32_t _MessageDBDAO(char* buffer, std::int32_t size);
// The engine kind byte of the information reply and the window: '1', an SQL server engine whose
// message log is "SQLmsg.log". Raises nothing.
KIVDAO_EXPORT std::int32_t _EngineKindDBDAO();

}  // extern "C"

using KivMessageDBDAOFn = std::int32_t (*)(char*, std::int32_t);
using KivEngineKindDBDAOFn = std::int32_t (*)();

#endif  // KIV_DBLIB_PG_KIVPG_H_
