#pragma once

// The UDP datagrams sent to a port on 127.0.0.1, seen on the loopback interface through
// libpcap beside the socket that receives them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "NotificationWatch.h"

struct pcap;

namespace zarl::tool {

class StopSignals;

// Captures on "lo" the IPv4 UDP datagrams sent to 127.0.0.1:`port`. It binds no port
// and takes no datagram from the socket that holds it; each datagram is seen once
// (as it arrives, not also as it leaves), also when no socket holds the port.
//
// Needs root or CAP_NET_RAW. Captured packets wait in a kernel buffer of `slots`
// datagrams of any size; what does not fit is lost and counted (GetLost). A slot must
// hold the largest packet, a little over 64 KiB, so each takes a 128 KiB block of
// kernel memory: 64 MiB for the default 512.
// A datagram that came in IP fragments (only when the MTU of lo was lowered below its
// size) is handed over without its text, with the reason: fragments are not
// reassembled, so no memory grows with them.
//
// One thread at a time.
class LoopbackCapture : public DatagramSource {
  public:
    static constexpr std::size_t kDefaultSlots = 512;
    static constexpr std::size_t kMaxSlots = 4096;  // 512 MiB

    // Starts capturing: every datagram sent from its return on is seen, with a buffer of
    // `slots` taken between 1 and kMaxSlots (so that its size fits libpcap's int).
    // Next() ends early once `stop` has caught a signal. Throws Failure when the capture cannot be
    // opened, saying what is missing when the process lacks the capability.
    LoopbackCapture(unsigned short port, std::size_t slots, const StopSignals& stop);
    ~LoopbackCapture() override;

    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Throws Failure when the capture fails (lo went down, for one).
    std::optional<Datagram> Next(std::chrono::steady_clock::time_point deadline) override;
    bool Stopped() const override;

    // Datagrams to the port that the kernel dropped because the buffer was full.
    std::uint64_t GetLost() const;

  private:
    std::optional<Datagram> Decode(const unsigned char* frame, std::uint32_t captured) const;

    std::unique_ptr<pcap, void (*)(pcap*)> handle;
    unsigned short port;
    const StopSignals& stop;
    int descriptor = -1;
};

}  // namespace zarl::tool
