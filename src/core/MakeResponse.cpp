#include <zarl/core/MakeResponse.h>

#include "MessageText.h"

namespace zarl::core {

namespace {

// What `build` makes of the six attributes of `request` followed by `rest`. The
// attributes are looked up in their order first, so a missing one is named the same
// way on every compiler.
template <class Build, class... Rest>
auto Answering(const Message& request, Build build, const Rest&... rest) {
    const std::string& subsystem = request.Get("Subsystem");
    const std::string& requestName = request.Get("RequestName");
    const std::string& requester = request.Get("Requester");
    const std::string& sequenceNumber = request.Get("SequenceNumber");
    const std::string& mountPoint = request.Get("MountPoint");
    const std::string& path = request.Get("Path");
    return build(subsystem, requestName, requester, sequenceNumber, mountPoint, path, rest...);
}

// A builder's constructor as a callable for Answering.
template <class Text>
constexpr auto kMake = [](const auto&... values) { return Text(values...); };

}  // namespace

ZARLResponse MakeResponse(const Message& request, const std::string& status,
                          const std::string& message, const std::string& content) {
    return Answering(request, kMake<ZARLResponse>, status, message, content);
}

ZARLResponse MakeResponse(const Message& request, const std::string& status,
                          const std::string& message, const std::list<std::string>& items) {
    return Answering(request, kMake<ZARLResponse>, status, message, items);
}

ZARLFailedResponse MakeFailedResponse(const Message& request, const std::string& message) {
    return Answering(request, kMake<ZARLFailedResponse>, message);
}

std::string detail::ResponseTextTo(const Message& request, const std::string& status,
                                   const std::string& message, const std::string& content) {
    return Answering(request, ResponseText, status, message, content).Take();
}

}  // namespace zarl::core
