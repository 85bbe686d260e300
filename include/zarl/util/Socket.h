#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>

#include <zarl/util/Export.h>

namespace zarl::util {

// A socket descriptor with error reporting by exception: the datagram sockets of
// BroadcastSocket.h and the Unix stream sockets of StreamSocket.h derive from it. Every
// operating system error throws Exception naming the operation, the address (an IPv4
// address and port, or a Unix socket's path) and the errno text; interrupted calls
// (EINTR) are retried. Every socket is opened close-on-exec. A socket belongs to one
// thread at a time.
class ZARL_UTIL_API Socket {
  public:
    // An IPv4 address and port.
    class ZARL_UTIL_API Address {
      public:
        // `host` is dotted IPv4 text such as "127.0.0.1"; invalid text (a host name,
        // an octet above 255, empty text, embedded NUL bytes) throws Exception naming
        // the text. `reserved` is reserved for later use and must be 0 (anything else
        // throws), so callers written today keep their meaning.
        Address(unsigned short port, const std::string& host, unsigned short reserved = 0);
        explicit Address(const sockaddr_in& from) noexcept : address(from) {}

        unsigned short GetPort() const noexcept;
        // "host:port" (the host as inet_ntop writes it), for messages.
        std::string ToString() const;
        const sockaddr_in& GetSockaddr() const noexcept { return address; }

      private:
        sockaddr_in address;
    };

    // The largest payload of one IPv4 UDP datagram.
    static constexpr unsigned int kMaxDatagramSize = 65507;

    Socket() noexcept = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Closes the descriptor if open; a close error is ignored here.
    virtual ~Socket();

    // Descriptor 0 is a valid socket; only -1 means closed.
    virtual bool IsOpen() const { return descriptor != -1; }
    // Closes the descriptor; does nothing when already closed. Throws on a close error
    // (the descriptor is released all the same).
    virtual void Close();
    // Datagrams are not buffered in user space: nothing to do, also when closed.
    virtual void Flush();
    // Whether a datagram waits to be read, without blocking; `bytes`, when not null,
    // receives the size of the next one (0 when none waits, or for an empty datagram).
    // Throws when the socket is closed.
    virtual bool IsDataAvailable(unsigned long long* bytes);
    // Receives one datagram into `buffer`, blocking until one arrives; returns the number
    // of bytes stored. A longer datagram is truncated to `size` and its rest discarded.
    // Throws when the socket is closed.
    virtual unsigned int Read(void* buffer, unsigned int size);
    // Receives one datagram into `buffer`, waiting for it until `deadline` at most;
    // returns the number of bytes stored, or nothing once the deadline has passed with
    // none come. A longer datagram is truncated to `size` and its rest discarded.
    // `sender`, when not null, receives the address the datagram came from. Throws when
    // the socket is closed or the wait or the receive fails.
    std::optional<unsigned int> Receive(void* buffer, unsigned int size,
                                        std::chrono::steady_clock::time_point deadline,
                                        Address* sender = nullptr);
    // Sends `size` bytes as one datagram; returns `size`. A datagram larger than
    // kMaxDatagramSize throws (EMSGSIZE) and nothing is sent. Throws when the socket
    // is closed.
    virtual unsigned int Write(const void* buffer, unsigned int size);

    int GetDescriptor() const noexcept { return descriptor; }

  protected:
    // Sends `size` bytes as one datagram to `to`, or to the connected peer when `to` is
    // null. Returns 0, or the errno with which the kernel refused it; throws as Write
    // does when the socket is closed or the datagram too large.
    int SendDatagram(const void* buffer, unsigned int size, const sockaddr_in* to);
    // Throws the Exception of a Write of `size` bytes refused with `error`.
    [[noreturn]] void FailWrite(unsigned int size, int error) const;
    // Throws Exception "<operation> <peer> failed: <errno text>".
    [[noreturn]] void Fail(const std::string& operation, int error) const;
    // Throws Exception "<operation> <peer> failed: socket is closed" unless open.
    void RequireOpen(const std::string& operation) const;
    // How messages name the socket: "host:port" for an IPv4 address, the path for a
    // Unix socket ("an unnamed Unix socket" without one), "an unnamed socket" when the
    // address family is not set.
    std::string PeerName() const;

    // The address that error messages name; formatted only when one is thrown. The
    // members share their first one, the address family, which tells them apart.
    union PeerAddress {
        sockaddr_in inet;
        sockaddr_un local;
    } peer{};
    // -1 when no socket is open.
    int descriptor = -1;
};

}  // namespace zarl::util
