#include "tinydb/tinydb_value.h"

#include <gtest/gtest.h>

TEST(TinydbValue, ResetValueReadsEmpty)
{
    tinydb_value value;
    EXPECT_STREQ(value.getString(), "");
    EXPECT_EQ(value.int64Value, 0u);
}
