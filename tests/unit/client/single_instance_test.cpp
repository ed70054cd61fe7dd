#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "client/app/single_instance.h"
#include "test_util.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// A lock file that another user made in the shared directory is refused,
// not taken (that user could otherwise hold our lock for good).
TEST(SingleInstance, LockFileOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    const std::string dir = testing::makeTempDir("vantral-lock");
    const std::string savedRuntime = base::getEnv("XDG_RUNTIME_DIR");
    testing::setEnv("XDG_RUNTIME_DIR", dir);
    const std::string name = uniqueName();
    std::string file;
    for (char c : name) file.push_back(c == '\\' ? '-' : c);
    const std::string path = dir + "/" + file + ".0.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ::close(fd);
    auto lock = acquireSingleInstance(name);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().message(), "lock file " + path + " is not a regular file of this user");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(acquireSingleInstance(name).has_value());
    testing::setEnv("XDG_RUNTIME_DIR", savedRuntime);
}
#endif

}  // namespace
}  // namespace vantral::client
