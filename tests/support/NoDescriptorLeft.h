#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace zarl::test {

// While it lives, the soft limit on descriptors is the lowest free one, so the next
// descriptor asked for is refused (EMFILE); the old limit comes back at its end.
struct NoDescriptorLeft {
    NoDescriptorLeft() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = static_cast<rlim_t>(dup(0));
        close(static_cast<int>(limit.rlim_cur));
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

}  // namespace zarl::test
