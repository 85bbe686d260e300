// A plug-in host's life: loads a plug-in that uses libzarlcore at run time, makes its
// notifications fail (no descriptor left for their sockets) so that the worker logs
// tracebacks to standard error, and unloads the plug-in at once, CYCLES times. It must
// not crash, and its threads and descriptors must stay bounded over the cycles.
// Usage: dlopen_child PLUGIN CYCLES

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/NoDescriptorLeft.h"

long CountEntries(const char* directory) {
    return std::distance(std::filesystem::directory_iterator(directory), {});
}

int main(int argc, char** argv) {
    long threads = 0, descriptors = 0;
    for (int cycle = 0; argc == 3 && cycle < std::atoi(argv[2]); ++cycle) {
        void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        auto start = reinterpret_cast<void (*)()>(dlsym(plugin, "ZarlPluginStart"));
        auto notify = reinterpret_cast<void (*)(int)>(dlsym(plugin, "ZarlPluginNotify"));
        if (start == nullptr || notify == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 4;
        }
        start();
        {
            const zarl::test::NoDescriptorLeft starved;
            for (int i = 0; i < 3; ++i) {
                notify(cycle * 3 + i);
            }
            // Unloaded while the worker fails, logs and symbolises its traceback.
            if (dlclose(plugin) != 0) {
                return 5;
            }
        }
        const long nowThreads = CountEntries("/proc/self/task");
        const long nowDescriptors = CountEntries("/proc/self/fd");
        // The worker may hold a socket and its traceback reader a file while we count.
        if (cycle > 0 && (nowThreads > threads || nowDescriptors > descriptors + 2)) {
            std::fprintf(stderr, "cycle %d: %ld threads, %ld descriptors\n", cycle, nowThreads,
                         nowDescriptors);
            return 6;
        }
        threads = cycle == 0 ? nowThreads : threads;
        descriptors = cycle == 0 ? nowDescriptors : descriptors;
    }
    return argc == 3 ? 0 : 2;
}
