#include <cstring>

#include <gtest/gtest.h>

#include "jestrel/core/runtime_library.h"

namespace jestrel {
namespace {

// What a user reads when a library is missing or too old for us: the file's
// name and the reason, never a crash on a null pointer later.
TEST(RuntimeLibraryTest, BindsFunctionsOrSaysWhichFileOrFunctionIsMissing) {
    RuntimeLibrary libc("libc.so.6");
    decltype(&::strlen) length = nullptr;
    ASSERT_TRUE(libc.bind("strlen", length));
    EXPECT_EQ(length("four"), 4u);
    EXPECT_TRUE(libc.ok());

    // The first missing function is the one reported; later ones do not hide it.
    decltype(&::strlen) absent = &::strlen;
    EXPECT_FALSE(libc.bind("jestrel_no_such_function", absent));
    EXPECT_EQ(absent, nullptr);
    EXPECT_FALSE(libc.bind("jestrel_another_missing_one", absent));
    EXPECT_FALSE(libc.ok());
    EXPECT_EQ(libc.failure(), "jestrel_no_such_function is missing from libc.so.6");

    RuntimeLibrary missing("libjestrel-not-installed.so.9");
    decltype(&::strlen) slot = &::strlen;
    EXPECT_FALSE(missing.bind("strlen", slot));
    EXPECT_EQ(slot, nullptr);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().rfind("libjestrel-not-installed.so.9: ", 0), 0u) << missing.failure();
}

}  // namespace
}  // namespace jestrel
