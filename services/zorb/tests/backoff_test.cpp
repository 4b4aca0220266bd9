/*
 * Checks the restart pause sequence: each failure doubles the pause from 300 up to a 10000 cap,
 * and each start brings the next pause back to 300.
 */
#include "zorb/backoff.h"

#include <gtest/gtest.h>

namespace {

TEST(RestartBackoff, FailuresDoubleThePauseUpToTenSecondsAndAStartResetsIt) {
    CRestartBackoff b;
    const u32 failing[] = {300, 600, 1200, 2400, 4800, 9600, 10000, 10000};
    for (u32 want : failing) EXPECT_EQ(b.Failed(), want);
    EXPECT_EQ(b.Started(), 300u);
    EXPECT_EQ(b.Failed(), 300u);
    EXPECT_EQ(b.Failed(), 600u);
    EXPECT_EQ(b.Started(), 300u);
    EXPECT_EQ(b.Started(), 300u);
}

}  // namespace
