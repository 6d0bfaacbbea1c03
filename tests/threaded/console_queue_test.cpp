// The console's queue: bounded, messages kept or dropped whole, one notice per gap with the
// count, and printing threads that never wait for a writer that is stuck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_queue.h"

namespace {

struct queue_rig {
    console_queue q;
    explicit queue_rig(size_t capacity) { EXPECT_TRUE(console_queue_init(&q, capacity)); }
    ~queue_rig() { delete[] q.ring; }

    bool push(console_line* line, const std::string& text, console_entry kind = console_entry::text) {
        return console_queue_push(&q, line, kind, text.data(), text.size());
    }
    // What the writer takes in one step.
    std::string take() {
        uint8_t buffer[256];
        const size_t n = console_queue_take(&q, buffer, sizeof buffer);
        console_queue_written(&q, n);
        return std::string(reinterpret_cast<char*>(buffer), n);
    }
    // What a writer would take until nothing is left, the notice included when it is due.
    std::string take_all() {
        std::string out;
        uint8_t buffer[256];
        while (q.used > 0 || q.dropped_lines > 0 || q.dropped_records > 0) {
            const size_t n = console_queue_take(&q, buffer, sizeof buffer);
            out.append(reinterpret_cast<char*>(buffer), n);
            console_queue_written(&q, n);
        }
        return out;
    }
};

std::string notice(uint64_t lines, uint64_t records) {
    char text[128];
    return std::string(text, console_drop_notice(lines, records, text, sizeof text));
}

TEST(ConsoleQueue, KeepsWholeMessagesUpToItsCapacityAndCountsTheRest) {
    queue_rig rig(100);
    console_line line = console_line::none;
    std::string kept;
    for (int i = 0; i < 25; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "line %03d\n", i);  // 9 bytes
        if (rig.push(&line, text)) kept += text;
        EXPECT_LE(rig.q.used, rig.q.capacity);
    }
    EXPECT_EQ(kept.size(), 99u);  // 11 lines; the 12th would cut into the capacity
    EXPECT_EQ(rig.take_all(), kept + notice(14, 0));
    EXPECT_EQ(notice(14, 0), "- standard output did not keep up: 14 lines dropped\n");
}

TEST(ConsoleQueue, ALineBegunIsFinishedAndOneDroppedIsDroppedToItsEnd) {
    queue_rig rig(20);
    console_line resolver = console_line::none, other = console_line::none;
    EXPECT_TRUE(rig.push(&resolver, "- resolv x ... "));  // 15 bytes, the line left open
    EXPECT_FALSE(rig.push(&other, "0123456789\n"));
    EXPECT_FALSE(rig.push(&other, "abcdef "));          // begun as a drop ...
    EXPECT_TRUE(rig.push(&resolver, "ok\n"));           // the open line is finished beyond the capacity
    EXPECT_FALSE(rig.push(&other, "def\n"));            // ... and dropped to its end, though there is room
    EXPECT_EQ(other, console_line::none);
    EXPECT_EQ(rig.take_all(), "- resolv x ... ok\n" + notice(2, 0));
}

TEST(ConsoleQueue, TheNoticeStandsWhereTheGapIsButNeverInsideALine) {
    queue_rig rig(16);
    console_line a = console_line::none, b = console_line::none;
    EXPECT_TRUE(rig.push(&a, "0123456789abcd\n"));
    EXPECT_FALSE(rig.push(&b, "lost\n"));
    EXPECT_EQ(rig.take(), "0123456789abcd\n");  // the writer takes what was queued ...
    EXPECT_TRUE(rig.push(&b, "next\n"));           // ... and the next message finds the notice before it
    EXPECT_EQ(rig.take(), notice(1, 0) + "next\n");
    // Drops while a line is open: the notice waits for its end.
    EXPECT_TRUE(rig.push(&a, "- resolv y ... "));
    EXPECT_FALSE(rig.push(&b, "lost too\n"));
    EXPECT_TRUE(rig.push(&a, "ok\n"));
    EXPECT_EQ(rig.take_all(), "- resolv y ... ok\n" + notice(1, 0));
}

TEST(ConsoleQueue, TrafficRecordsAreKeptWholeOrDroppedWholeAndCountedApart) {
    queue_rig rig(64);
    console_line line = console_line::none;
    const std::string record = "\n### SERVER\n:server 001 nick :Welcome\r\n";  // 40 bytes
    EXPECT_TRUE(rig.push(&line, record, console_entry::record));
    EXPECT_FALSE(rig.push(&line, record, console_entry::record));
    EXPECT_FALSE(rig.push(&line, std::string(30, 'x') + "\n"));
    EXPECT_FALSE(rig.push(&line, std::string(100, 'y'), console_entry::record));  // beyond the capacity
    EXPECT_EQ(rig.take_all(), record + notice(1, 2));
    EXPECT_EQ(notice(1, 2), "- standard output did not keep up: 1 line and 2 traffic records dropped\n");
    EXPECT_EQ(notice(0, 1), "- standard output did not keep up: 1 traffic record dropped\n");
}

// A writer whose output is held until the test lets it go, as standard output that nobody
// reads holds the console's writer.
struct held_writer {
    console_queue* q;
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::string out;
    std::thread thread;
    std::atomic<bool> stop{false};

    explicit held_writer(console_queue* queue) : q(queue) {
        thread = std::thread([this] {
            uint8_t buffer[4096];
            {
                std::unique_lock<std::mutex> hold(lock);
                opened.wait(hold, [this] { return open; });
            }
            while (!stop) {
                const size_t n = console_queue_take(q, buffer, sizeof buffer);
                std::lock_guard<std::mutex> hold(lock);
                out.append(reinterpret_cast<char*>(buffer), n);
                console_queue_written(q, n);
            }
        });
    }
    void let_go() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        opened.notify_all();
    }
    ~held_writer() {
        stop = true;
        let_go();
        console_line line = console_line::none;
        (void)console_queue_push(q, &line, console_entry::text, "\n", 1);  // wakes a waiting take
        thread.join();
    }
};

TEST(ConsoleQueue, PrintingThreadsNeverWaitForAStuckWriterAndKeepTheirOrder) {
    queue_rig rig(8192);
    held_writer writer(&rig.q);
    constexpr int threads = 4, lines = 5000;
    std::atomic<int> kept{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> printers;
    for (int t = 0; t < threads; ++t)
        printers.emplace_back([&, t] {
            console_line line = console_line::none;
            for (int i = 0; i < lines; ++i) {
                char text[32];
                std::snprintf(text, sizeof text, "t%d line %05d\n", t, i);
                if (console_queue_push(&rig.q, &line, console_entry::text, text, std::strlen(text))) ++kept;
            }
        });
    for (std::thread& p : printers) p.join();
    // 20,000 lines printed against a writer that writes nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(console_queue_drain(&rig.q, 200));  // a stuck writer: drain gives up
    writer.let_go();
    EXPECT_TRUE(console_queue_drain(&rig.q, 5000));
    std::lock_guard<std::mutex> hold(writer.lock);
    const std::string& out = writer.out;
    // Whole lines only, each thread's in rising order, and one notice with the right count.
    int last[threads] = {-1, -1, -1, -1}, seen = 0, notices = 0;
    unsigned long long dropped = 0;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        const std::string l = out.substr(at, end - at);
        at = end + 1;
        int t, i;
        char rest;
        if (std::sscanf(l.c_str(), "t%d line %d%c", &t, &i, &rest) == 2 && t >= 0 && t < threads) {
            EXPECT_EQ(l.size(), 13u) << l;
            EXPECT_GT(i, last[t]) << l;
            last[t] = i;
            ++seen;
        } else if (std::sscanf(l.c_str(), "- standard output did not keep up: %llu", &dropped) == 1 &&
                   l + "\n" == notice(dropped, 0)) {
            ++notices;
        } else {
            ADD_FAILURE() << "not a whole line: " << l;
        }
    }
    EXPECT_EQ(seen, kept.load());
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(dropped, (unsigned long long)(threads * lines - kept.load()));
    EXPECT_GT(dropped, 0u);
}

} // namespace
