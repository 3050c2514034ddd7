/*
 * Tests CountedHandle ownership: make and copy share one object and raise useCount, reset
 * releases, and the last release destroys the object. disown stops handles from destroying an
 * object owned elsewhere, a handle to a derived type converts to one for its base and shares the
 * object, and an empty handle tolerates every operation.
 */
#include "System/CountedHandle.h"

#include <gtest/gtest.h>

#include <memory>

using Quorix::CountedHandle;

namespace {

struct Tracked {
    explicit Tracked(int& destroyed) : destroyed(destroyed) {}
    // The destructor is virtual so that deleting through a Tracked handle also destroys a Derived,
    // and each destruction bumps the counter held by reference.
    virtual ~Tracked() { ++destroyed; }
    int& destroyed;
};

struct Derived : Tracked {
    using Tracked::Tracked;
};

TEST(CountedHandle, LastReleaseDestroysTheObject) {
    int destroyed = 0;
    auto first = CountedHandle<Tracked>::make(destroyed);
    {
        CountedHandle<Tracked> copy = first;
        EXPECT_EQ(copy.get(), first.get());
        EXPECT_EQ(first.useCount(), 2);
    }
    EXPECT_EQ(destroyed, 0);
    first.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(first);
}

TEST(CountedHandle, DisownedObjectOutlivesEveryHandle) {
    int destroyed = 0;
    auto owner = std::make_unique<Derived>(destroyed);
    {
        CountedHandle<Derived> handle(owner.get());
        CountedHandle<Tracked> base = handle; // converts like a pointer and shares the object
        // disown is called on one handle after a second one exists, yet neither destroys the
        // object, so disowning applies to the shared object and not to a single handle.
        handle.disown();
        EXPECT_EQ(base.get(), owner.get());
    }
    EXPECT_EQ(destroyed, 0);
    // Only the unique_ptr owner destroys it, exactly once.
    owner.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(CountedHandle, EmptyHandleHoldsNothing) {
    CountedHandle<Tracked> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), nullptr);
    // disown and reset on an empty handle must do nothing and not crash.
    empty.disown();
    empty.reset();
}

} // namespace
