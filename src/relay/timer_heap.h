#pragma once
// A loop's timers: the earliest first, at O(log n) a change, however many relays rest with
// no time due. Each timer is a slot its owner holds; the heap holds pointers to the slots and
// keeps each slot's place in it, so a timer moves or goes without a search.
#include <cstddef>
#include <vector>

constexpr size_t timer_unset = size_t(-1);

struct timer_slot {
    long long due = -1;    // monotonic ms; -1: none
    size_t at = timer_unset;  // its place in the heap; timer_unset while none is due
    void* owner = nullptr;
};

struct timer_heap {
    std::vector<timer_slot*> slots;
};

namespace timer_heap_detail {

inline void place(timer_heap* h, size_t i, timer_slot* t) {
    h->slots[i] = t;
    t->at = i;
}

inline void rise(timer_heap* h, size_t i) {
    timer_slot* t = h->slots[i];
    while (i > 0) {
        const size_t up = (i - 1) / 2;
        if (h->slots[up]->due <= t->due) break;
        place(h, i, h->slots[up]);
        i = up;
    }
    place(h, i, t);
}

inline void sink(timer_heap* h, size_t i) {
    timer_slot* t = h->slots[i];
    const size_t n = h->slots.size();
    for (;;) {
        size_t least = 2 * i + 1;
        if (least >= n) break;
        if (least + 1 < n && h->slots[least + 1]->due < h->slots[least]->due) ++least;
        if (h->slots[least]->due >= t->due) break;
        place(h, i, h->slots[least]);
        i = least;
    }
    place(h, i, t);
}

} // namespace timer_heap_detail

// Sets t to fall due at due (-1: not at all), in the heap or out of it.
inline void timer_set(timer_heap* h, timer_slot* t, long long due) {
    using namespace timer_heap_detail;
    if (due < 0) {
        if (t->at != timer_unset) {
            const size_t i = t->at;
            timer_slot* last = h->slots.back();
            h->slots.pop_back();
            if (last != t) {
                place(h, i, last);
                rise(h, i);
                sink(h, last->at);
            }
        }
        t->at = timer_unset;
        t->due = -1;
        return;
    }
    const long long was = t->due;
    t->due = due;
    if (t->at == timer_unset) {
        h->slots.push_back(t);
        rise(h, h->slots.size() - 1);
    } else if (due < was) {
        rise(h, t->at);
    } else {
        sink(h, t->at);
    }
}

// The timer that falls due first; null when none is set.
inline timer_slot* timer_first(const timer_heap* h) { return h->slots.empty() ? nullptr : h->slots.front(); }
