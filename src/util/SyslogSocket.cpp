#include "SyslogSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "WallClock.h"

namespace zarl::util {

namespace {

// "<PRI>Mmm dd hh:mm:ss ident[pid]: ": the month's name in English whatever the locale,
// the day padded with a space, as glibc writes them.
std::string RecordHeader(int priority, std::string_view ident) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    ReadLocal(local);
    char stamp[64];
    (void)std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", LOG_USER | priority,
                        kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec);
    std::string header = stamp;
    header += ident;
    header += '[';
    header += std::to_string(::getpid());
    header += "]: ";
    return header;
}

}  // namespace

bool SyslogSocket::Send(int priority, std::string_view text,
                        LogStream::Clock::time_point deadline) {
    const std::string record = RecordHeader(priority, ident).append(text);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!socket.IsOpen() && !Connect()) {
            return false;
        }
        if (socket.Write(record, deadline) == record.size()) {
            return true;
        }
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET && errno != EPIPE) {
            return false;  // no room in time, or a record too large for a datagram
        }
        socket = LogStream();  // the collector has gone: connect afresh, once
    }
    return false;
}

bool SyslogSocket::Connect() noexcept {
    static constexpr char kPath[] = "/dev/log";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof kPath <= sizeof address.sun_path);
    std::copy(std::begin(kPath), std::end(kPath), std::begin(address.sun_path));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    socket = LogStream::OwnSocket(fd);
    return true;
}

}  // namespace zarl::util
