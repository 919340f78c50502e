// com: per-thread initialisation of the engine layer and creation of objects by ProgID.
//
// Objects of the engine layer belong to the thread that initialised the layer, as automation
// objects belong to their thread's apartment. A thread initialises the layer in one of two
// models; initialising again in the same model only counts up, initialising in the other model
// is refused. Each successful InitThread is balanced by one UninitThread on the same thread.
//
// Results follow the automation convention: not negative is success.
//   kOk (0)         first initialisation of the thread;
//   kFalse (1)      already initialised in this model (counted; still needs an UninitThread);
//   kChangedMode    negative: the thread is initialised in the other model; nothing counted.
// CreateObject needs an initialised thread. All functions act on the calling thread only.
#ifndef KIV_DBLIB_DAO_COM_H_
#define KIV_DBLIB_DAO_COM_H_

#include <cstdint>
#include <string_view>

#include "dblib/dao/variant.h"

namespace dao {

enum class ThreadModel { kApartment, kMultithreaded };

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFalse = 1;
constexpr std::int32_t kChangedMode = static_cast<std::int32_t>(0x80010106u);
constexpr std::int32_t kNotInitialized = static_cast<std::int32_t>(0x800401F0u);

std::int32_t InitThread(ThreadModel model);
// Undoes one successful InitThread of the calling thread; does nothing when none is left.
void UninitThread();
// Number of successful InitThread calls not yet undone on the calling thread.
int ThreadInitCount();

// The ProgID under which the engine is registered.
inline constexpr std::string_view kEngineProgId = "DAO.PrivateDBEngine.36";

// True while the engine is registered (it may be hidden for tests).
bool EngineRegistered();

// Creates the object registered under `prog_id` and returns it as a kDispatch variant. Raises
// Error when the thread is not initialised or no class is registered under that name.
Variant CreateObject(std::string_view prog_id);

namespace testing {
// Hides (or shows again) the engine's registration, as on a machine without the engine.
void SetEngineRegistered(bool registered);
}  // namespace testing

}  // namespace dao

#endif  // KIV_DBLIB_DAO_COM_H_
