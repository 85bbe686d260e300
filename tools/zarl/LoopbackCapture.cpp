#include "LoopbackCapture.h"

#include <linux/if_packet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>

#include "Commands.h"
#include "StopSignals.h"

namespace zarl::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The frames on lo carry an Ethernet header (all-zero addresses).
constexpr std::uint32_t kEthernetHeader = 14;
constexpr unsigned kEtherTypeIpv4 = 0x0800;
constexpr std::uint32_t kIpv4MinimumHeader = 20;
constexpr unsigned kProtocolUdp = 17;
constexpr std::uint32_t kUdpHeader = 8;
constexpr unsigned kMoreFragments = 0x2000;
constexpr unsigned kFragmentOffset = 0x1fff;
// The largest IPv4 packet (65,535 bytes, a 65,507-byte payload behind the smallest
// headers) with its frame header: nothing to the port is ever cut short.
constexpr int kSnapLength = kEthernetHeader + 65535;
// libpcap makes as many slots as fit in the buffer, each the snap length and headers
// of under 256 bytes.
constexpr std::size_t kSlotBytes = kSnapLength + 256;

unsigned Read16(const unsigned char* at) {
    return static_cast<unsigned>(at[0]) << 8 | at[1];
}

}  // namespace

LoopbackCapture::LoopbackCapture(unsigned short port, std::size_t slots, const StopSignals& stop)
    : handle(nullptr, pcap_close), port(port), stop(stop) {
    const std::string cannot = "cannot monitor 127.0.0.1:" + std::to_string(port) + ": ";
    char error[PCAP_ERRBUF_SIZE] = "";
    handle.reset(pcap_create("lo", error));
    if (!handle) {
        throw Failure(cannot + error);
    }
    pcap* const capture = handle.get();
    // These only fail on an activated handle.
    (void)pcap_set_snaplen(capture, kSnapLength);
    // Each packet is handed over as it comes, not once a block of them is full.
    (void)pcap_set_immediate_mode(capture, 1);
    (void)pcap_set_buffer_size(
        capture, static_cast<int>(std::clamp<std::size_t>(slots, 1, kMaxSlots) * kSlotBytes));
    const int activated = pcap_activate(capture);
    if (activated == PCAP_ERROR_PERM_DENIED) {
        throw Failure(cannot +
                      "capturing packets on lo needs root or the CAP_NET_RAW capability, which "
                      "this process does not have");
    }
    if (activated == PCAP_ERROR_IFACE_NOT_UP) {
        throw Failure(cannot + "lo is down");
    }
    if (activated < 0) {
        throw Failure(cannot + (activated == PCAP_ERROR ? pcap_geterr(capture)
                                                        : pcap_statustostr(activated)));
    }
    if (const int type = pcap_datalink(capture); type != DLT_EN10MB) {
        const char* name = pcap_datalink_val_to_name(type);
        throw Failure(cannot + "the link type of lo is " +
                      (name != nullptr ? name : std::to_string(type)) + ", not EN10MB");
    }
    // A packet on lo passes the capture twice, leaving and arriving: keep one (libpcap
    // drops the other as it reads the buffer).
    if (pcap_setdirection(capture, PCAP_D_IN) != 0) {
        throw Failure(cannot + pcap_geterr(capture));
    }
    // Non-first fragments never match "udp dst port": they hold no UDP header.
    const std::string filter = "udp dst port " + std::to_string(port) + " and dst host 127.0.0.1";
    bpf_program program{};
    if (pcap_compile(capture, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        throw Failure(cannot + pcap_geterr(capture));
    }
    const int filtered = pcap_setfilter(capture, &program);
    pcap_freecode(&program);
    if (filtered != 0) {
        throw Failure(cannot + pcap_geterr(capture));
    }
    if (pcap_setnonblock(capture, 1, error) != 0) {
        throw Failure(cannot + error);
    }
    descriptor = pcap_get_selectable_fd(capture);
    if (descriptor < 0) {
        throw Failure(cannot + "the capture has no descriptor to wait on");
    }
    // libpcap drops the leaving copies only once they are in the buffer, where they would
    // take half its room; the kernel (Linux 4.20 and later) can leave them out. Where it
    // cannot, the buffer holds half as many.
    const int ignore = 1;
    (void)::setsockopt(descriptor, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof ignore);
}

LoopbackCapture::~LoopbackCapture() = default;

std::optional<DatagramSource::Datagram> LoopbackCapture::Next(Clock::time_point deadline) {
    for (;;) {
        if (stop.Caught() || Clock::now() >= deadline) {
            return std::nullopt;
        }
        pcap_pkthdr* header = nullptr;
        const unsigned char* frame = nullptr;
        const int got = pcap_next_ex(handle.get(), &header, &frame);
        if (got == 1) {
            if (std::optional<Datagram> datagram = Decode(frame, header->caplen)) {
                return datagram;
            }
            continue;
        }
        if (got != 0) {
            throw Failure(std::string("capturing packets on lo failed: ") +
                          pcap_geterr(handle.get()));
        }
        // Nothing waits: sleep until a packet, the deadline or a signal.
        pollfd entries[] = {{descriptor, POLLIN, 0}, {stop.GetDescriptor(), POLLIN, 0}};
        const int slice = static_cast<int>(util::WaitSlice(deadline).count());
        if (::poll(entries, 2, slice) < 0 && errno != EINTR) {
            const int error = errno;
            throw Failure(util::ErrnoMessage("waiting for packets on lo failed", error));
        }
    }
}

bool LoopbackCapture::Stopped() const {
    return stop.Caught();
}

std::uint64_t LoopbackCapture::GetLost() const {
    pcap_stat stats{};
    return pcap_stats(handle.get(), &stats) == 0 ? stats.ps_drop : 0;
}

// The datagram to the port that `frame` carries, or nothing when it carries none (a
// packet that reached the buffer before the filter was set) or only a later fragment.
std::optional<DatagramSource::Datagram> LoopbackCapture::Decode(const unsigned char* frame,
                                                                std::uint32_t captured) const {
    if (captured < kEthernetHeader + kIpv4MinimumHeader || Read16(frame + 12) != kEtherTypeIpv4) {
        return std::nullopt;
    }
    const unsigned char* ip = frame + kEthernetHeader;
    const std::uint32_t ipHeader = (ip[0] & 0x0fU) * 4;
    const unsigned fragment = Read16(ip + 6);
    if (ip[0] >> 4 != 4 || ipHeader < kIpv4MinimumHeader ||
        captured < kEthernetHeader + ipHeader + kUdpHeader || ip[9] != kProtocolUdp ||
        (fragment & kFragmentOffset) != 0 || ip[16] != 127 || ip[17] != 0 || ip[18] != 0 ||
        ip[19] != 1) {
        return std::nullopt;
    }
    const unsigned char* udp = ip + ipHeader;
    const unsigned udpLength = Read16(udp + 4);
    if (Read16(udp + 2) != port || udpLength < kUdpHeader) {
        return std::nullopt;
    }
    Datagram datagram;
    datagram.size = udpLength - kUdpHeader;
    if ((fragment & kMoreFragments) != 0) {
        datagram.unreadable =
            "it came in IP fragments (the MTU of lo is below its size), which are not "
            "reassembled";
    } else if (const std::uint32_t held = captured - kEthernetHeader - ipHeader - kUdpHeader;
               held < datagram.size) {
        datagram.unreadable = "only " + std::to_string(held) + " of its bytes were captured";
    } else {
        datagram.text = {reinterpret_cast<const char*>(udp + kUdpHeader), datagram.size};
    }
    return datagram;
}

}  // namespace zarl::tool
