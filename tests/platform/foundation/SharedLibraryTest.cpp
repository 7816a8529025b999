#include "platform/foundation/SharedLibrary.h"

#include "ConsoleCapture.h"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace platform;

// A library opened on first use gives its symbols; one that cannot be opened, or lacks a symbol,
// answers null and says on the console what was missing and why, so that the road needing it fails
// cleanly.
TEST(SharedLibrary, BindsByNameAndSaysWhatIsMissing)
{
    ConsoleCapture capture;
    EXPECT_EQ(openSharedLibrary("libhm-no-such-library.so.0"), nullptr);
    void *const zlib = openSharedLibrary("libz.so.1");
    ASSERT_NE(zlib, nullptr);
    const char *(*version)() = nullptr;
    ASSERT_TRUE(bindSharedSymbol(zlib, "zlibVersion", version));
    EXPECT_STREQ(version(), zlibVersion());
    int (*missing)() = nullptr;
    EXPECT_FALSE(bindSharedSymbol(zlib, "hmNoSuchSymbol", missing));
    EXPECT_EQ(missing, nullptr);

    const QStringList messages = capture.messages();
    ASSERT_EQ(messages.size(), 2) << messages.join(u'|').toStdString();
    EXPECT_TRUE(messages.at(0).startsWith(QStringLiteral("Could not load libhm-no-such-library.so.0: ")))
        << messages.at(0).toStdString();
    EXPECT_TRUE(messages.at(1).startsWith(QStringLiteral("Could not find hmNoSuchSymbol: ")))
        << messages.at(1).toStdString();
}
