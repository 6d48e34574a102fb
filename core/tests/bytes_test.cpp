/*
 * Checks that SharedBytes slices point into the buffer of the handle they came from instead of
 * copying it, that slice bounds are cut to the data, and that a slice keeps the bytes alive after
 * the first handle is gone.
 */
#include "tessera/model/bytes.hpp"

#include <gtest/gtest.h>

using tessera::model::SharedBytes;

namespace {

TEST(SharedBytes, SlicesShareWithoutCopying) {
    SharedBytes all = SharedBytes::from_vector({'a', 'b', 'c', 'd', 'e'});
    SharedBytes mid = all.slice(1, 3);
    EXPECT_EQ(mid.data(), all.data() + 1);
    EXPECT_EQ(mid.size(), 3u);
    EXPECT_EQ(mid[0], 'b');
    EXPECT_EQ(all.use_count(), 2);
}

TEST(SharedBytes, SlicesAreClamped) {
    SharedBytes all = SharedBytes::from_vector({'a', 'b', 'c'});
    EXPECT_EQ(all.slice(2, 100).size(), 1u);
    EXPECT_EQ(all.slice(100, 1).size(), 0u);
    EXPECT_EQ(all.slice(3, 0).size(), 0u);
    // Start 1 leaves two bytes, and a length of SIZE_MAX is cut to them.
    EXPECT_EQ(all.slice(1, SIZE_MAX).size(), 2u);
}

TEST(SharedBytes, OwnerOutlivesTheFirstHandle) {
    SharedBytes tail;
    {
        SharedBytes all = SharedBytes::from_vector({'x', 'y'});
        tail = all.slice(1, 1);
    }
    EXPECT_EQ(tail[0], 'y');
}

}  // namespace
