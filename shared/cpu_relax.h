// CpuRelax: the hint to the processor, inside a busy-wait loop, that the thread is spinning; it
// saves power and leaves the core's resources to a sibling hyper-thread. Any thread.
#ifndef KIV_SHARED_CPU_RELAX_H_
#define KIV_SHARED_CPU_RELAX_H_

namespace kiv {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace kiv

#endif  // KIV_SHARED_CPU_RELAX_H_
