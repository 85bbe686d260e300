#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "LogStream.h"

namespace zarl::util {

// The syslog collector as the logger writes to it: records on a non-blocking datagram
// socket connected to /dev/log, in the form glibc's syslog() gives them,
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" (facility LOG_USER, the local time, the
// current process's id). glibc's syslog() blocks while the collector does not read;
// this one never waits past a deadline.
//
// Connects at the first record, and again when the collector has gone or restarted
// (a record that finds no collector is dropped, the next one tries again). Not
// thread-safe: the logger serialises its calls.
class SyslogSocket {
  public:
    explicit SyslogSocket(std::string ident) noexcept : ident(std::move(ident)) {}

    // Sends one record of `priority` (LOG_ERR to LOG_DEBUG) holding `text` unchanged.
    // False when the collector did not take it by `deadline`, or there is none.
    bool Send(int priority, std::string_view text, LogStream::Clock::time_point deadline);

  private:
    bool Connect() noexcept;

    std::string ident;
    LogStream socket;  // closed until connected
};

}  // namespace zarl::util
