#pragma once

// Frames the bytes read from a stream socket into message texts in place, so that a
// text is parsed where it was read. Internal to libzarlcore: the server's connections
// and the client read through it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace zarl::core::detail {

// The receiving side of a connection: a buffer the socket reads into, and the texts
// it holds. A text ends at the first delimiter after its start (the rule MessageFramer
// follows too). A text longer than the limit is reported once, by its first
// `maxSize` bytes, the moment that is known; its remaining bytes are then dropped up
// to its delimiter. Memory held stays below the limit plus one read.
//
// One thread at a time. Views returned stay valid until the next call of Space,
// Commit, Next or Release.
class FrameReader {
  public:
    explicit FrameReader(std::size_t maxSize);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    struct Space {
        char* data;
        std::size_t size;
    };
    // Where the next read goes: at least kReadSize bytes. Throws std::bad_alloc.
    Space GetSpace();
    // `count` bytes were read into the last space given.
    void Commit(std::size_t count) noexcept;

    struct Frame {
        // The text without its delimiter; or, when `oversized`, the first maxSize bytes
        // of a text that exceeds the limit.
        std::string_view text;
        bool oversized = false;
    };
    // The next text or oversized head, or nothing until more bytes come.
    std::optional<Frame> Next();

    // True while a text has begun and not ended (an oversized one being dropped too).
    bool IsInText() const noexcept { return dropping || end - begin > consume; }

    // Gives the buffer's memory back when no text has begun; it is allocated again on
    // the next GetSpace.
    void Release() noexcept;

    static constexpr std::size_t kReadSize = 16384;

  private:
    std::size_t maxSize;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t begin = 0;     // the first byte not yet framed
    std::size_t end = 0;       // one past the last byte read
    std::size_t searched = 0;  // [begin, searched) holds no delimiter start
    std::size_t consume = 0;   // dropped at the next call: the frame handed out last
    bool dropping = false;     // the rest of an oversized text is being dropped
};

}  // namespace zarl::core::detail
