/*
 * Checks the message rules of cmn::Exception: the fallback text when there is none, copying versus
 * borrowing the text, how copies and assignment carry each kind, and catching it as
 * std::exception.
 */
#include "core/cmn/exception.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CmnException, MessageOwnershipAndCopies)
{
    EXPECT_STREQ(cmn::Exception().what(), "Unknown exception");
    EXPECT_STREQ(cmn::Exception(nullptr).what(), "Unknown exception");

    std::string text = "unable to create UDP socket";
    cmn::Exception owned(text.c_str());
    text[0] = 'X'; // the owned message is a copy
    EXPECT_STREQ(owned.what(), "unable to create UDP socket");

    static const char literal[] = "unable to start reader thread";
    cmn::Exception borrowed(literal, 7);
    EXPECT_EQ(borrowed.what(), literal); // kept, not copied

    cmn::Exception copyOfOwned(owned);
    // Different pointers with equal text: the copy of an owned message is a fresh buffer.
    EXPECT_NE(copyOfOwned.what(), owned.what());
    EXPECT_STREQ(copyOfOwned.what(), owned.what());
    cmn::Exception copyOfBorrowed(borrowed);
    EXPECT_EQ(copyOfBorrowed.what(), literal);

    // Assignment releases the target's own message and copies as the copy constructor does.
    copyOfOwned = borrowed;
    EXPECT_EQ(copyOfOwned.what(), literal);
    copyOfBorrowed = owned;
    EXPECT_STREQ(copyOfBorrowed.what(), "unable to create UDP socket");
    // Self-assignment must keep the owned text rather than free it first.
    copyOfBorrowed = copyOfBorrowed;
    EXPECT_STREQ(copyOfBorrowed.what(), "unable to create UDP socket");
}

TEST(CmnException, CaughtAsStdException)
{
    try {
        throw cmn::Exception("boom");
    } catch (const std::exception& e) {
        // what() is virtual, so the message is reached through the base class.
        EXPECT_STREQ(e.what(), "boom");
    }
}

} // namespace
