// Exception: the description, the thrower's traceback, and copies that share both.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include <zarl/util/Exception.h>

using zarl::util::Exception;

static_assert(std::is_nothrow_copy_constructible_v<Exception> &&
              std::is_nothrow_copy_assignable_v<Exception>);

// External linkage and no inlining, so the function keeps its own frame and symbol
// for the traceback to name.
__attribute__((noinline)) void ZarlTestThrowFromNamedFunction(const std::string& description) {
    throw Exception(description);
}

namespace {

Exception Caught(const std::string& description) {
    try {
        ZarlTestThrowFromNamedFunction(description);
    } catch (const Exception& e) {
        return e;
    }
    return Exception("not thrown");
}

TEST(ExceptionTest, ReportIsTheDescriptionThenTheTracebackOfTheThrower) {
    for (const std::string& description : {std::string(), std::string("two\nlines\n")}) {
        const Exception e = Caught(description);
        EXPECT_EQ(e.what(), description);
        EXPECT_EQ(e.Report(), description + "\nTraceback:\n" + e.GetTracebackReport());
    }
    const std::string traceback = Caught("x").GetTracebackReport();
    EXPECT_NE(traceback.find("ZarlTestThrowFromNamedFunction"), std::string::npos) << traceback;
}

TEST(ExceptionTest, CopiesShareTheData) {
    const Exception original = Caught("shared");
    const Exception copy(original);  // NOLINT(performance-unnecessary-copy-initialization)
    Exception assigned("other");
    assigned = original;
    for (const Exception* e : {&copy, static_cast<const Exception*>(&assigned)}) {
        EXPECT_EQ(e->what(), original.what());  // the same buffer, not an equal one
        EXPECT_EQ(e->Report(), original.Report());
    }
}

}  // namespace
