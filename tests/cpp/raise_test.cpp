// The exception table: the class each code selects, and the end row for codes the table lacks.
#include "bridge/raise.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace tidewire {
namespace {

// Checks that exceptionClassName turns a numeric code into a class name in the JVM's slash form,
// and that a code without a row of its own gets the end row's class. The first test lists codes 1
// to 10 and the end row, the second tries codes outside them, and the third ties the library's
// constants to their classes.
struct Row {
    jint code;
    std::string className;
};

TEST(ExceptionTable, EveryCodeSelectsItsClass) {
    const std::vector<Row> rows = {
        {1, "java/lang/OutOfMemoryError"},
        {2, "java/io/IOException"},
        {3, "java/lang/RuntimeException"},
        {4, "java/lang/IndexOutOfBoundsException"},
        {5, "java/lang/ArithmeticException"},
        {6, "java/lang/IllegalArgumentException"},
        {7, "java/lang/NullPointerException"},
        {8, "java/lang/RuntimeException"},
        {9, "java/lang/Exception"},
        {10, "java/lang/UnknownError"},
        {0, "java/lang/UnknownError"},  // the end row
    };
    for (const Row& row : rows) {
        EXPECT_EQ(exceptionClassName(row.code), row.className) << "code " << row.code;
    }
}

TEST(ExceptionTable, CodesMissingFromTheTableSelectTheEndRow) {
    for (const jint code : {11, -1, 100, INT_MIN, INT_MAX}) {
        EXPECT_STREQ(exceptionClassName(code), "java/lang/UnknownError") << "code " << code;
    }
}

TEST(ExceptionTable, CodesTheLibraryRaisesHaveTheirClasses) {
    // Each of these four class names belongs to a single row above, so the checks fix the
    // constants at 1, 6, 7 and 9.
    EXPECT_STREQ(exceptionClassName(kOutOfMemoryCode), "java/lang/OutOfMemoryError");
    EXPECT_STREQ(exceptionClassName(kIllegalArgumentCode), "java/lang/IllegalArgumentException");
    EXPECT_STREQ(exceptionClassName(kNullPointerCode), "java/lang/NullPointerException");
    EXPECT_STREQ(exceptionClassName(kMethodNotFoundCode), "java/lang/Exception");
}

}  // namespace
}  // namespace tidewire
