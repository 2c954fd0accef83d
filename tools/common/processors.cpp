/*
 * Counts the processors in the affinity mask on Linux; elsewhere, or if that fails, takes the
 * hardware's count, raised to 1 when unknown (0).
 */
#include "tools/common/processors.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace tools {

unsigned Processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tools
