#include <zarl/core/MakeResponse.h>

namespace zarl::core {

namespace {

// Builds `Text` from the six attributes of `request` followed by `rest`.
template <class Text, class... Rest>
Text Answering(const Message& request, const Rest&... rest) {
    return Text(request.Get("Subsystem"), request.Get("RequestName"), request.Get("Requester"),
                request.Get("SequenceNumber"), request.Get("MountPoint"), request.Get("Path"),
                rest...);
}

}  // namespace

ZARLResponse MakeResponse(const Message& request, const std::string& status,
                          const std::string& message, const std::string& content) {
    return Answering<ZARLResponse>(request, status, message, content);
}

ZARLResponse MakeResponse(const Message& request, const std::string& status,
                          const std::string& message, const std::list<std::string>& items) {
    return Answering<ZARLResponse>(request, status, message, items);
}

ZARLFailedResponse MakeFailedResponse(const Message& request, const std::string& message) {
    return Answering<ZARLFailedResponse>(request, message);
}

}  // namespace zarl::core
