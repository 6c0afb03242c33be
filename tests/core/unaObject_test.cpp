/*
 * Takes nested holds on one object from a single thread, then checks what each release returns.
 */
#include "core/unaObject.h"

#include <gtest/gtest.h>

TEST(unaObject, ReentrantExclusiveAndSharedHoldsReleaseOneByOne)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    ASSERT_TRUE(obj->acquire(false, 100));
    ASSERT_TRUE(obj->acquire(false, 100));
    ASSERT_TRUE(obj->acquire(true, 100));
    EXPECT_TRUE(obj->releaseRO());
    // Two exclusive holds were taken, so one remains; the next call gives up the last.
    EXPECT_FALSE(obj->releaseWO());
    EXPECT_TRUE(obj->releaseWO());
    // No hold is left to release.
    EXPECT_FALSE(obj->releaseWO());
}
