// A plug-in that uses the library, for DlopenChild: loading it loads libzarlcore, and its
// entry points have plain names to look up.

#include <chrono>
#include <string>

#include <zarl/core/Notify.h>
#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>

// Logs errors to standard error, and makes one delivery and one traceback while
// descriptors are free: the sanitizers' runtimes need one the first time they check a type.
extern "C" void ZarlPluginStart() {
    zarl::util::Singleton<zarl::util::LoggerMgr>::Instance().OpenStderr(1);
    zarl::core::Notify("Dlopen", "Warmup", "/m", "p", "");
    zarl::core::FlushNotifications(std::chrono::seconds(10));
    (void)zarl::util::Exception("warm-up").Report();
}

extern "C" void ZarlPluginNotify(int n) {
    zarl::core::Notify("Dlopen", "N", "/m", "p", std::to_string(n));
}
