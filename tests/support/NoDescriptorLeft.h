#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace zarl::test {

// While it lives, the soft limit on descriptors is the lowest free one (plus `spare`),
// so the next descriptor asked for (after `spare` more) is refused (EMFILE); the old
// limit comes back at its end.
struct NoDescriptorLeft {
    explicit NoDescriptorLeft(int spare = 0) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit limit = saved;
        const int lowest = dup(0);
        close(lowest);
        limit.rlim_cur = static_cast<rlim_t>(lowest + spare);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

}  // namespace zarl::test
