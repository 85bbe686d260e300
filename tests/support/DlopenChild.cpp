// A plug-in host's life: loads libzarlcore at run time, makes its notifications fail
// (no descriptor left for their sockets) so that the worker logs tracebacks to standard
// error, and unloads the library at once, CYCLES times. It must not crash, and its
// threads and descriptors must stay bounded over the cycles.
// Usage: dlopen_child LIBRARY CYCLES

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <type_traits>

#include "support/NoDescriptorLeft.h"

namespace {

using NotifyFunction = void (*)(const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&);
using FlushFunction = bool (*)(std::chrono::milliseconds);
using InstanceFunction = void* (*)();
using OpenStderrFunction = void (*)(void*, unsigned);
using EncodeFunction = std::string (*)(const std::string&);
using ReportFunction = std::string (*)(const std::exception*);

// zarl::core::Notify(std::string const&, ... five times)
constexpr const char* kNotify =
    "_ZN4zarl4core6NotifyERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_S8_S8_S8_";
// zarl::core::FlushNotifications(std::chrono::milliseconds), whose count is a long
// on 64-bit Linux and a long long on 32-bit.
constexpr const char* kFlush =
    std::is_same_v<std::chrono::milliseconds::rep, long>
        ? "_ZN4zarl4core18FlushNotificationsENSt6chrono8durationIlSt5ratioILl1ELl1000EEEE"
        : "_ZN4zarl4core18FlushNotificationsENSt6chrono8durationIxSt5ratioILx1ELx1000EEEE";
// zarl::util::Singleton<zarl::util::LoggerMgr>::Instance(), LoggerMgr::OpenStderr(unsigned)
constexpr const char* kLogger = "_ZN4zarl4util9SingletonINS0_9LoggerMgrEE8InstanceEv";
constexpr const char* kOpenStderr = "_ZN4zarl4util9LoggerMgr10OpenStderrEj";
// zarl::util::Encodestring(std::string const&), zarl::util::Exception::Report() const
constexpr const char* kEncode =
    "_ZN4zarl4util12EncodestringERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
constexpr const char* kReport = "_ZNK4zarl4util9Exception6ReportB5cxx11Ev";

long CountEntries(const char* directory) {
    return std::distance(std::filesystem::directory_iterator(directory), {});
}

void* Symbol(void* library, const char* name) {
    void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
    if (symbol == nullptr) {
        std::fprintf(stderr, "%s: %s\n", name, dlerror());
        std::exit(4);
    }
    return symbol;
}

}  // namespace

int main(int argc, char** argv) {
    long threads = 0, descriptors = 0;
    for (int cycle = 0; argc == 3 && cycle < std::atoi(argv[2]); ++cycle) {
        void* core = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        void* util = dlopen("libzarlutil.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        auto notify = reinterpret_cast<NotifyFunction>(Symbol(core, kNotify));
        auto flush = reinterpret_cast<FlushFunction>(Symbol(core, kFlush));
        auto logger = reinterpret_cast<InstanceFunction>(Symbol(util, kLogger));
        reinterpret_cast<OpenStderrFunction>(Symbol(util, kOpenStderr))(logger(), 1);
        // One delivery and one traceback while descriptors are free: the sanitizers'
        // runtimes need one the first time they check a type.
        notify("Dlopen", "Warmup", "/m", "p", "");
        flush(std::chrono::seconds(10));
        try {
            reinterpret_cast<EncodeFunction>(Symbol(util, kEncode))(std::string(1, '\x01'));
        } catch (const std::exception& e) {
            reinterpret_cast<ReportFunction>(Symbol(util, kReport))(&e);
        }
        {
            const zarl::test::NoDescriptorLeft starved;
            for (int i = 0; i < 3; ++i) {
                notify("Dlopen", "N", "/m", "p", std::to_string(cycle * 3 + i));
            }
            // Unloaded while the worker fails, logs and symbolises its traceback.
            dlclose(util);
            if (dlclose(core) != 0) {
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
