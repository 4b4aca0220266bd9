#include <gtest/gtest.h>
#include "streamout/streamout.h"
TEST(X, Y) { EXPECT_EQ(sizeof(FRAMEHDR), 56u); }
