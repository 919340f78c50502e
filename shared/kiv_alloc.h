// kiv_alloc: the one allocation function for blocks that cross between kiv5 and kivdao.so.
//
// A read's result set is allocated by the engine library and released by the server, block by
// block, so both sides must use the same allocator: the C library's malloc and free, reached only
// through KivAlloc and KivFree. Each deliverable links its own copy of this module; the counters
// below are per copy.
//
// Tests can make the N-th allocation from now fail (fault injection) and read how many blocks are
// outstanding. Every function here may be called from any thread.
#ifndef KIV_SHARED_KIV_ALLOC_H_
#define KIV_SHARED_KIV_ALLOC_H_

#include <cstddef>
#include <cstdint>

// Returns a block of at least `size` bytes (a distinct block also for size 0), or nullptr when
// the allocation fails or an injected failure is due. The caller releases it with KivFree.
void* KivAlloc(std::size_t size);

// Releases a block from KivAlloc; nullptr is accepted and ignored.
void KivFree(void* block);

namespace kiv::alloc_testing {

// Makes the n-th KivAlloc call from now fail (n >= 1). With `sticky`, every later call fails
// too, until Reset. n <= 0 switches injection off.
void FailAt(std::int64_t n, bool sticky = false);

// Switches injection off.
void Reset();

// Number of KivAlloc calls since the process started (successful or not).
std::int64_t Calls();

// Blocks handed out by KivAlloc and not yet released by KivFree.
std::int64_t LiveBlocks();

// True when an injected failure has fired since the last FailAt.
bool Fired();

}  // namespace kiv::alloc_testing

#endif  // KIV_SHARED_KIV_ALLOC_H_
