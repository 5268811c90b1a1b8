// The server's pool of the clients' events: slots of one number share its events, a set
// outlives its slots until the cap needs room, a refused event is made once its name is free,
// and a removed name is found.

#include "server/event_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/object_names.h"
#include "tests/support/test_namespace.h"

namespace zavo {
namespace {

bool allMade(const EventPool::Handles& handles) {
    for (const EventHandle handle : handles)
        if (handle == kNoEvent) return false;
    return true;
}

std::string eventFile(SlotEvent which, int32_t number) {
    return test::shmFilePath(*eventObjectName(slotEventName(which, number)));
}

class EventPoolTest : public ::testing::Test {
protected:
    test::ScopedNamespace namespace_;
};

TEST_F(EventPoolTest, SlotsOfOneNumberShareItsEvents) {
    EventPool pool;
    const auto first = pool.take(0, 7);
    const auto second = pool.take(3, 7);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(allMade(*first));
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(pool.setCount(), 1u);
    // The handles wake the client's event of that name: what one sets, the other's opener takes.
    Signal client(slotEventName(SlotEvent::ProcessRequest, 7));
    ASSERT_TRUE(Signal::signal(pool.handle(3, SlotEvent::ProcessRequest)));
    EXPECT_TRUE(client.signalAndWait(0));
    EXPECT_EQ(pool.handle(0, SlotEvent::CommandReply),
              (*first)[slotEventIndex(SlotEvent::CommandReply)]);
}

TEST_F(EventPoolTest, ASetOutlivesItsSlotsUntilTheCapNeedsRoom) {
    EventPool pool(2);
    const auto one = pool.take(0, 1);
    const auto two = pool.take(0, 2);  // slot 0 moves on: the set of 1 stays
    ASSERT_TRUE(one && two);
    EXPECT_EQ(pool.setCount(), 2u);
    const auto oneAgain = pool.take(1, 1);  // the next client of 1 gets the same events
    ASSERT_TRUE(oneAgain);
    EXPECT_EQ(*oneAgain, *one);

    // The cap is reached: slot 0's old number, used by nobody else, makes room.
    const auto three = pool.take(0, 3);
    ASSERT_TRUE(three);
    EXPECT_TRUE(allMade(*three));
    EXPECT_EQ(pool.setCount(), 2u);
    EXPECT_FALSE(Signal::signal((*two)[0])) << "a closed set's handles stay dead";
    EXPECT_TRUE(Signal::signal((*one)[0])) << "a set in use was closed";

    // Every set in use: a new number gets nothing, and the slot keeps no events.
    EXPECT_FALSE(pool.take(2, 4));
    EXPECT_EQ(pool.handle(2, SlotEvent::ServerRequest), kNoEvent);
    EXPECT_EQ(pool.setCount(), 2u);
}

TEST_F(EventPoolTest, ARefusedEventIsMadeOnceItsNameIsFree) {
    // A link under the name is refused (it could lead anywhere).
    const std::string planted = eventFile(SlotEvent::ServerRequestReply, 5);
    ASSERT_EQ(::symlink("/dev/null", planted.c_str()), 0);
    EventPool pool;
    const auto refused = pool.take(0, 5);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[slotEventIndex(SlotEvent::ServerRequestReply)], kNoEvent);
    EXPECT_NE((*refused)[slotEventIndex(SlotEvent::ServerRequest)], kNoEvent);

    ASSERT_EQ(::unlink(planted.c_str()), 0);
    const auto made = pool.take(0, 5);
    ASSERT_TRUE(made);
    EXPECT_TRUE(allMade(*made));
    EXPECT_EQ((*made)[slotEventIndex(SlotEvent::ServerRequest)],
              (*refused)[slotEventIndex(SlotEvent::ServerRequest)]);
    EXPECT_EQ(pool.setCount(), 1u);
}

TEST_F(EventPoolTest, ARemovedOrReplacedNameIsFound) {
    EventPool pool;
    ASSERT_TRUE(pool.take(0, 2) && pool.take(1, 9));
    EXPECT_EQ(pool.removedName(), "");

    const std::string name = slotEventName(SlotEvent::CommandReply, 9);
    ASSERT_EQ(::shm_unlink(eventObjectName(name)->c_str()), 0);
    EXPECT_EQ(pool.removedName(), name);
    // Made again under the name by someone else: still not the object the pool holds.
    Signal other(name);
    ASSERT_NE(other.handle(), kNoEvent);
    EXPECT_EQ(pool.removedName(), name);
}

}  // namespace
}  // namespace zavo
