// The loops' timers: after any mix of setting, moving and clearing, the first timer is the
// earliest one set, and each slot knows whether it is in the heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "relay/timer_heap.h"

namespace {

// The earliest due time among the slots set, by brute force; -1 when none is.
long long earliest(const std::vector<timer_slot>& slots) {
    long long first = -1;
    for (const timer_slot& t : slots)
        if (t.due >= 0 && (first < 0 || t.due < first)) first = t.due;
    return first;
}

} // namespace

TEST(TimerHeap, TheFirstIsAlwaysTheEarliestSet) {
    std::vector<timer_slot> slots(300);
    timer_heap heap;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int step = 0; step < 20000; ++step) {
        timer_slot& t = slots[next() % slots.size()];
        // Mostly set or moved (earlier and later, with ties), sometimes cleared.
        const long long due = next() % 5 == 0 ? -1 : (long long)(next() % 1000);
        timer_set(&heap, &t, due);
        ASSERT_EQ(t.due, due);
        ASSERT_EQ(t.at == timer_unset, due < 0);
        const timer_slot* first = timer_first(&heap);
        const long long want = earliest(slots);
        ASSERT_EQ(first ? first->due : -1, want) << "step " << step;
    }
    // Emptied by taking the first each time: in order, and to nothing.
    long long last = -1;
    size_t set = 0;
    for (const timer_slot& t : slots) set += t.due >= 0;
    for (size_t i = 0; i < set; ++i) {
        timer_slot* first = timer_first(&heap);
        ASSERT_NE(first, nullptr);
        EXPECT_GE(first->due, last);
        last = first->due;
        timer_set(&heap, first, -1);
    }
    EXPECT_EQ(timer_first(&heap), nullptr);
    EXPECT_TRUE(heap.slots.empty());
}

// Clearing a slot that is not set, or setting one to the time it has, changes nothing.
TEST(TimerHeap, ClearingAnUnsetSlotAndSettingTheSameTimeChangeNothing) {
    timer_slot a, b;
    timer_heap heap;
    timer_set(&heap, &a, -1);
    EXPECT_EQ(timer_first(&heap), nullptr);
    timer_set(&heap, &a, 50);
    timer_set(&heap, &b, 20);
    timer_set(&heap, &b, 20);
    EXPECT_EQ(heap.slots.size(), 2u);
    EXPECT_EQ(timer_first(&heap), &b);
    timer_set(&heap, &b, 70);
    EXPECT_EQ(timer_first(&heap), &a);
}
