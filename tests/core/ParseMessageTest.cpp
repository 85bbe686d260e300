// ParseMessage refusing bad texts with their cause, and Message's lookups by name.

#include <zarl/core/Message.h>

#include "support/TestSupport.h"

namespace {

using namespace zarl::core;
using zarl::util::Exception;

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
const std::string kAttributes = R"( Subsystem = "s" Name = "n" MountPoint = "m" Path = "p")";

std::string Notification(const std::string& attributes, const std::string& content) {
    return kDeclaration + "<ZARLNotification" + attributes + ">" + content + "</ZARLNotification>";
}

// Each text and the pieces its exception must name (FuzzReplayTest holds every other
// refusal against expat's).
TEST(ParseMessageTest, RejectsEachBadTextWithItsCause) {
    const std::pair<std::string, std::string> cases[] = {
        {kDeclaration + R"(<ZARLRequest Subsystem = "s" RequestName = "r" Requester = "q")"
                        R"( SequenceNumber = "1" Path = "p"/>)",
         "ZARLRequest element lacks the attribute MountPoint"},
        {Notification(kAttributes, "\n<a>\n  </b>"), "line 3, column 5: mismatched tag"},
    };
    for (const auto& [text, cause] : cases) {
        const std::string what = zarl::test::WhatThrown([&] { ParseMessage(text); });
        EXPECT_EQ(what.rfind("ParseMessage: ", 0), 0U) << what;
        EXPECT_NE(what.find(cause), std::string::npos) << what << "\nlacks: " << cause;
    }
}

// From several threads at once and right after a refused text, every parse reads its
// own text (a processing instruction makes ParseMessage hand each to expat).
TEST(ParseMessageTest, EachParseReadsItsOwnTextInThreads) {
    const auto parsesOwnText = [](int i) {
        const std::string value =
            std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'x');
        EXPECT_THROW(ParseMessage(Notification(kAttributes, "<a>")), Exception);
        const Message message = ParseMessage(Notification(
            R"( Subsystem = ")" + value + R"(" Name = "n" MountPoint = "m" Path = "p")",
            "<?p?>" + value));
        return message.Get("Subsystem") == value && message.GetContent() == "<?p?>" + value;
    };
    std::atomic<int> good{0};
    zarl::test::OnThreads(4, [&](int t) {
        for (int i = 0; i < 50; ++i) {
            good += parsesOwnText(t * 1000 + i) ? 1 : 0;
        }
    });
    EXPECT_EQ(good, 200);
    const Message message = ParseMessage(Notification(kAttributes, ""));
    EXPECT_EQ(message.Find("path"), nullptr);  // names are case-sensitive
    EXPECT_THROW(message.Get("Content"), Exception);
}

}  // namespace
