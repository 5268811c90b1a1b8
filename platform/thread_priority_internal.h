#pragma once
// Internal to the platform layer: lets a WorkerThread keep the level that
// currentThreadPriority() reports on its thread in step when start() changes the priority
// from another thread.

#include <atomic>
#include <cstdint>

namespace zavo {

// The calling thread's recorded level; valid until that thread ends.
std::atomic<int32_t>& currentThreadLevelSlot();

}  // namespace zavo
