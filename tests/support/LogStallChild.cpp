// A program whose log stops reading while its notifications fail, for the tests of its
// exit. Usage: log_stall_child stderr|syslog
//   stderr   standard error is a pipe that nobody reads
//   syslog   /dev/log is a datagram socket, in a mount namespace of its own, that
//            nobody reads
// In a network namespace of its own, where the loopback interface is down, every
// delivery fails and is logged. It submits 2,000 notifications and returns from main.
// Exit status 0; 77 when it cannot have the namespaces (neither root nor a user
// namespace); killed by SIGALRM when its exit hangs.

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <zarl/core/Notify.h>
#include <zarl/util/LoggerMgr.h>

int main(int argc, char** argv) {
    ::alarm(60);  // only against hangs
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "stderr" && mode != "syslog") {
        return 2;
    }
    constexpr int kNamespaces = CLONE_NEWNS | CLONE_NEWNET;
    if (::unshare(kNamespaces) != 0 && ::unshare(CLONE_NEWUSER | kNamespaces) != 0) {
        return 77;
    }
    auto& logger = zarl::util::Singleton<zarl::util::LoggerMgr>::Instance();
    if (mode == "syslog") {
        const sockaddr_un address{AF_UNIX, "/dev/log"};
        const int collector = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 ||
            ::bind(collector, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return 77;
        }
        logger.OpenSyslog("zarl-stall");
    } else {
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
            return 3;
        }
        logger.OpenStderr();
    }
    for (int i = 0; i < 2000; ++i) {
        zarl::core::Notify("Child", "Stalled", "/m", "p", std::to_string(i));
    }
    return 0;
}
