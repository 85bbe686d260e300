#pragma once

// Socket addresses from text, shared by the socket classes. Internal to libzarlutil.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include <zarl/util/Exception.h>

namespace zarl::util::detail {

// `text` in double quotes for a message, with bytes outside printable ASCII as \xNN
// so that a NUL byte cannot cut the message short.
inline std::string Quoted(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
            quoted += "\\x";
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 0x0f];
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

// The address of the Unix socket file at `path`. Throws Exception "<who>: ..." for a
// path that cannot be one: empty, holding a NUL byte (the kernel would take its prefix
// or an abstract name), or too long for sun_path with its terminating NUL.
inline sockaddr_un UnixAddress(const std::string& path, const std::string& who) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) {
        throw Exception(who + ": the socket path is empty");
    }
    if (path.find('\0') != std::string::npos) {
        throw Exception(who + ": the socket path " + Quoted(path) + " holds a NUL byte");
    }
    if (path.size() >= sizeof address.sun_path) {
        throw Exception(who + ": the socket path " + Quoted(path) + " is " +
                        std::to_string(path.size()) + " bytes long; at most " +
                        std::to_string(sizeof address.sun_path - 1) + " fit a socket address");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

}  // namespace zarl::util::detail
