// Loads libzarlcore at run time, parses a text, queues notifications and unloads the
// library while they may still wait: the unload must deliver or drop them cleanly,
// never crash, and nothing may keep the library loaded or call into it once it is gone
// (a thread_local destructor, a fork handler).
// Usage: dlopen_child LIBRARY COUNT

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <zarl/core/Message.h>

namespace {

using NotifyFunction = void (*)(const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&);

// zarl::core::Notify(std::string const&, ... five times)
constexpr const char* kNotifySymbol =
    "_ZN4zarl4core6NotifyERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_S8_S8_S8_";
// zarl::core::ParseMessage(std::string_view)
constexpr const char* kParseSymbol =
    "_ZN4zarl4core12ParseMessageESt17basic_string_viewIcSt11char_traitsIcEE";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    auto notify = reinterpret_cast<NotifyFunction>(dlsym(library, kNotifySymbol));
    if (notify == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return 4;
    }
    auto parse =
        reinterpret_cast<zarl::core::Message (*)(std::string_view)>(dlsym(library, kParseSymbol));
    if (parse == nullptr ||
        parse(
            R"(<ZARLNotification Subsystem="s" Name="n" MountPoint="m" Path="p">c</ZARLNotification>)")
                .GetContent() != "c") {
        return 7;
    }
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        notify("Dlopen", "N", "/m", "p", std::to_string(i));
    }
    if (dlclose(library) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
        return 5;
    }
    // The library's code is gone now; a worker left running would crash here.
    void* again = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (again != nullptr) {
        return 6;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = -1;
    return waitpid(pid, &status, 0) == pid && status == 0 ? 0 : 8;
}
