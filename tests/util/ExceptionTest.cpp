// Exception: the description, the thrower's traceback, and copies that share both.

#include <type_traits>

#include "support/TestSupport.h"

using zarl::util::Exception;

static_assert(std::is_nothrow_copy_constructible_v<Exception> &&
              std::is_nothrow_copy_assignable_v<Exception>);

// External linkage and no inlining, so the function keeps its own frame and symbol
// for the traceback to name.
__attribute__((noinline)) void ZarlTestThrowFromNamedFunction(const std::string& description) {
    throw Exception(description);
}

TEST(ExceptionTest, ReportIsTheDescriptionThenTheThrowersTracebackSharedByCopies) {
    try {
        ZarlTestThrowFromNamedFunction("two\nlines\n");
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "two\nlines\n");
        EXPECT_EQ(e.Report(), "two\nlines\n\nTraceback:\n" + e.GetTracebackReport());
        EXPECT_EQ(e.GetTracebackReport().rfind("#0 ", 0), 0u);  // frames numbered from 0
        EXPECT_NE(e.GetTracebackReport().find("ZarlTestThrowFromNamedFunction"), std::string::npos);
        const Exception copy(e);
        Exception assigned("other");
        assigned = e;
        // The same buffers, not equal ones.
        EXPECT_TRUE(copy.what() == e.what() && assigned.what() == e.what());
        EXPECT_EQ(copy.Report() + assigned.Report(), e.Report() + e.Report());
    }
}
