#include <zarl/core/MakeResponse.h>

namespace zarl::core {

namespace {

// Builds `Text` from the six attributes of `request` followed by `rest`. The
// attributes are looked up in their order first, so a missing one is named the same
// way on every compiler.
template <class Text, class... Rest>
Text Answering(const Message& request, const Rest&... rest) {
    const std::string& subsystem = request.Get("Subsystem");
    const std::string& requestName = request.Get("RequestName");
    const std::string& requester = request.Get("Requester");
    const std::string& sequenceNumber = request.Get("SequenceNumber");
    const std::string& mountPoint = request.Get("MountPoint");
    const std::string& path = request.Get("Path");
    return Text(subsystem, requestName, requester, sequenceNumber, mountPoint, path, rest...);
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
