/*
 * Frames a byte stream into delimited texts inside one growing buffer. GetSpace and Commit append
 * what the socket reads. Next frames from begin, keeps in searched how far it has looked so each
 * byte is scanned once, and sets consume to the frame it hands out, which the next call drops. A
 * text longer than maxSize is handed out once as its head and then dropped up to its delimiter.
 */
#include "FrameReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <zarl/core/Protocol.h>

namespace zarl::core::detail {

namespace {

std::string_view Delimiter() noexcept {
    return {ZARL_MESSAGE_DELIMITER, static_cast<std::size_t>(ZARL_MESSAGE_DELIMITER_LENGTH)};
}

// How many of the last bytes of `bytes` (at most one less than a delimiter) may begin
// a delimiter still to come.
std::size_t DelimiterStart(std::string_view bytes) noexcept {
    const std::string_view delimiter = Delimiter();
    // Example: for a four-byte delimiter, tests whether the last 3, then 2, then 1 bytes equal its
    // first 3, 2 or 1 bytes; the longest match wins.
    for (std::size_t n = std::min(delimiter.size() - 1, bytes.size()); n > 0; --n) {
        if (bytes.substr(bytes.size() - n) == delimiter.substr(0, n)) {
            return n;
        }
    }
    return 0;
}

}  // namespace

FrameReader::FrameReader(std::size_t maxSize) : maxSize(maxSize) {}

FrameReader::~FrameReader() = default;

FrameReader::Space FrameReader::GetSpace() {
    begin += std::exchange(consume, 0);
    if (begin == end) {
        begin = end = searched = 0;
    }
    // Compacts first, moving the unframed bytes to the front, and grows only when that still
    // leaves less than kReadSize; from empty, growth gives end plus kReadSize.
    if (capacity - end < kReadSize) {
        if (begin > 0) {
            std::memmove(buffer.get(), buffer.get() + begin, end - begin);
            end -= begin;
            searched -= begin;
            begin = 0;
        }
        if (capacity - end < kReadSize) {
            const std::size_t grown = std::max(capacity * 2, end + kReadSize);
            std::unique_ptr<char[]> larger(new char[grown]);
            if (end > 0) {
                std::memcpy(larger.get(), buffer.get(), end);
            }
            buffer = std::move(larger);
            capacity = grown;
        }
    }
    return Space{buffer.get() + end, capacity - end};
}

void FrameReader::Commit(std::size_t count) noexcept {
    end += count;
}

std::optional<FrameReader::Frame> FrameReader::Next() {
    begin += std::exchange(consume, 0);
    const std::string_view delimiter = Delimiter();
    const std::string_view bytes(buffer.get() + begin, end - begin);
    const std::size_t found = bytes.find(delimiter, std::max(begin, searched) - begin);
    if (found == std::string_view::npos) {
        // The bytes that may begin a delimiter stay unsearched and unconsumed, so a delimiter
        // split across two reads is still found.
        const std::size_t tail = DelimiterStart(bytes);
        searched = end - tail;
        if (dropping) {
            // Only the bytes that may begin the delimiter are worth keeping.
            consume = bytes.size() - tail;
        } else if (bytes.size() - tail > maxSize) {
            // The text is known to be oversized before its delimiter arrives: its head is reported
            // now and its bodies are dropped on later calls.
            dropping = true;
            consume = bytes.size() - tail;
            return Frame{bytes.substr(0, maxSize), true};
        }
        return std::nullopt;
    }
    consume = found + delimiter.size();
    searched = begin + consume;
    // Recurses at most once, since dropping is now false.
    if (std::exchange(dropping, false)) {
        return Next();  // the end of the oversized text: go on after it
    }
    // found > maxSize covers an oversized text whose delimiter arrived in the same reads as the
    // text.
    return Frame{bytes.substr(0, std::min(found, maxSize)), found > maxSize};
}

void FrameReader::Release() noexcept {
    // The buffer is kept while a text is partial, since its bytes would be lost.
    if (!IsInText()) {
        buffer.reset();
        capacity = begin = end = searched = consume = 0;
    }
}

}  // namespace zarl::core::detail
