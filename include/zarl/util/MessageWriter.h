#pragma once

#include <zarl/util/Export.h>
#include <zarl/util/Socket.h>

namespace zarl::util {

// What marks the end of a message on a stream: four 0x00 bytes, which no message text
// holds. libzarlcore exports the same bytes as ZARL_MESSAGE_DELIMITER.
inline constexpr char kMessageDelimiter[4] = {0, 0, 0, 0};

// Writes messages to a socket it does not own (the socket must outlive the writer):
// the message bytes, then the delimiter that marks its end on a stream.
class ZARL_UTIL_API MessageWriter {
  public:
    explicit MessageWriter(Socket& target) noexcept : socket(target) {}
    virtual ~MessageWriter() = default;

    // Writes all `size` bytes, calling the socket's Write until they are out (a datagram
    // socket takes them in one call; 0 bytes make no call); returns `size`. Whatever the
    // socket throws reaches the caller, and a socket that takes no byte throws.
    unsigned int Write(const void* buffer, unsigned int size) const;

    // Writes kMessageDelimiter through Write (all of it, also on a stream that takes
    // fewer bytes per call) and returns its length.
    virtual unsigned int WriteDelimiter() const;

  protected:
    Socket& socket;
};

// A writer for datagrams: each message is exactly the bytes of its Write calls.
class ZARL_UTIL_API BroadcastMessageWriter : public MessageWriter {
  public:
    using MessageWriter::MessageWriter;

    // Writes nothing, touches no socket, returns 0.
    unsigned int WriteDelimiter() const override { return 0; }
};

}  // namespace zarl::util
