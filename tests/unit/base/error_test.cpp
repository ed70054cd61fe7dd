/*
 * Exercises Error as a chain of nodes. New makes a root, Wrap and Errorf with %w add a message
 * over a cause, and Tagged adds a tag and an integer value without adding text. findTag and hasTag
 * walk the chain from the outer node down. findSys, isNotExist and isExist look through the same
 * wrappers for an operating system code that came from the file layer.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/fs.h"
#include "temp_dir.h"

namespace vantral::base {
namespace {

// Tags are compared by address, since tag() returns &kEarlyTag, so a second ErrorTag with the same
// name is a different tag.
const ErrorTag kCloseTag{"close status"};
const ErrorTag kEarlyTag{"failed before registration"};

// A default Error is falsy, and each query below yields an empty or false result for it rather
// than failing.
TEST(Error, EmptyErrorHasNoTextAndNoCause) {
    const Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.message(), "");
    EXPECT_FALSE(none.cause());
    EXPECT_FALSE(none.findTag(kCloseTag));
    EXPECT_FALSE(none.findSys());
    EXPECT_FALSE(isNotExist(none));
    EXPECT_FALSE(isExist(none));
}

TEST(Error, WrapAndTaggedKeepTheirTexts) {
    const Error root = Error::New("unexpected EOF");
    const Error wrapped = Error::Wrap("read frame", root);
    EXPECT_EQ(wrapped.message(), "read frame");
    EXPECT_TRUE(wrapped.cause() == root);

    const Error tagged = Error::Tagged(kEarlyTag, wrapped);
    EXPECT_EQ(tagged.message(), "read frame");  // the wrapper adds no text
    EXPECT_TRUE(tagged.cause() == wrapped);
    EXPECT_TRUE(tagged.is(root));
    EXPECT_EQ(tagged.tag(), &kEarlyTag);
}

TEST(Error, FindTagReturnsTheFirstTaggedErrorWithItsValue) {
    // status sits under the plain dial wrapper and the tagged early node, so the search from outer
    // passes three nodes before reaching it.
    const Error status = Error::TaggedNew(kCloseTag, "websocket: close 1006", 1006);
    const Error early = Error::Tagged(kEarlyTag, Errorf("dial: %w", status), 7);
    const Error outer = Errorf("session: %w", early);

    const Error foundClose = outer.findTag(kCloseTag);
    ASSERT_TRUE(foundClose);
    EXPECT_TRUE(foundClose == status);
    EXPECT_EQ(foundClose.value(), 1006);
    EXPECT_EQ(foundClose.message(), "websocket: close 1006");

    const Error foundEarly = outer.findTag(kEarlyTag);
    ASSERT_TRUE(foundEarly);
    EXPECT_TRUE(foundEarly == early);
    EXPECT_EQ(foundEarly.value(), 7);
    EXPECT_TRUE(outer.hasTag(kEarlyTag));

    // A tag above the searched node is not seen from below.
    EXPECT_FALSE(status.hasTag(kEarlyTag));
    // Tags are told apart by identity, not by name.
    const ErrorTag sameName{"close status"};
    EXPECT_FALSE(outer.hasTag(sameName));

    // Two wrappers with the same tag: the outer one is found first.
    const Error twice = Error::Tagged(kCloseTag, status, 1000);
    // The search stops at the outer wrapper, so its value 1000 wins over the 1006 held by status
    // below it.
    EXPECT_EQ(twice.findTag(kCloseTag).value(), 1000);
}

TEST(Error, SysErrorsFromTheFileSystemAreRecognised) {
    const TempDir tmp;
    const std::string& dir = tmp.path;
    const std::string missing = joinPath(dir, "missing.txt");

    auto r = readFile(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isNotExist(r.error())) << r.error().message();
    EXPECT_FALSE(isExist(r.error()));
    EXPECT_NE(r.error().message().find(missing), std::string::npos) << r.error().message();
    // Still recognised under wrappers.
    const Error wrapped = Error::Tagged(kEarlyTag, Errorf("load: %w", r.error()));
    EXPECT_TRUE(isNotExist(wrapped));
    EXPECT_TRUE(wrapped.findSys() == r.error());
    // Only the code counts, not the text.
    EXPECT_FALSE(isNotExist(Error::New(r.error().message())));

    const std::string existing = joinPath(dir, "existing.txt");
    {
        auto f = File::open(existing, File::writeOnly | File::create | File::exclusive, 0600);
        ASSERT_TRUE(f) << f.error().message();
    }
    // The exclusive flag makes a second create of the same path fail with an already-exists code,
    // and that code is still found under an Errorf wrapper.
    auto again = File::open(existing, File::writeOnly | File::create | File::exclusive, 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(isExist(again.error())) << again.error().message();
    EXPECT_FALSE(isNotExist(again.error()));
    EXPECT_TRUE(isExist(Errorf("create: %w", again.error())));
}

}  // namespace
}  // namespace vantral::base
