#pragma once

#include <list>
#include <string>

#include <zarl/core/Export.h>
#include <zarl/core/Message.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLResponse.h>

namespace zarl::core {

// The answer to a request read back by ParseMessage: its six attributes (Subsystem,
// RequestName, Requester, SequenceNumber, MountPoint, Path) copied into the response,
// so no handler copies them by hand. `request` may be of any kind that has the six
// (a response read back too). Each throws zarl::util::Exception naming the attribute
// that `request` lacks, and whatever the builder throws (see ZARLResponse and
// ZARLFailedResponse). Safe from any thread; no lock.

// A response in the string form: `content` between the start and the end tag.
ZARL_CORE_API ZARLResponse MakeResponse(const Message& request, const std::string& status,
                                        const std::string& message,
                                        const std::string& content = "");

// A response in the list form: the items back to back (for a request named
// "GetStatus", inside the start tag; see ZARLResponse).
ZARL_CORE_API ZARLResponse MakeResponse(const Message& request, const std::string& status,
                                        const std::string& message,
                                        const std::list<std::string>& items);

// A failed response giving `message` as the reason.
ZARL_CORE_API ZARLFailedResponse MakeFailedResponse(const Message& request,
                                                    const std::string& message);

}  // namespace zarl::core
