#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "client/app/single_instance.h"

namespace vantral::client {
namespace {

std::string uniqueName() {
    std::uint8_t raw[8];
    EXPECT_FALSE(base::cryptoRandom(raw));
    return "Local\\VantralClientTest-" + base::hexLower(raw);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilRelease) {
    const std::string name = uniqueName();
    auto first = acquireSingleInstance(name);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = acquireSingleInstance(name);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is(errAlreadyRunning()));
    EXPECT_EQ(second.error().message(), "already running");

    (*first)->Release();
    (*first)->Release();  // idempotent
    auto third = acquireSingleInstance(name);
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_TRUE(acquireSingleInstance(uniqueName()).has_value());  // other names are independent
}

}  // namespace
}  // namespace vantral::client
