// What a relay at rest holds: no buffer and no thread, a record of its own on a relay loop.
// Measured in a release build only: a sanitizer's shadow and bookkeeping would be most of it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame_stream.h"
#include "process/relayed_proxy.h"
#include "relay/relay_traffic.h"
#include "support/process_info.h"
#include "support/sockets.h"
#include "support/clock.h"

namespace {

// Per relay at rest, at most (PSS), between 100 relays and 1,100.
constexpr long most_bytes_per_relay = 2048;

class CrowdMemory : public RelayedProxy {
protected:
    // n more relays, each of which has carried a line both ways (so its buffers were taken).
    void add_relays(int n) {
        for (int i = 0; i < n; ++i) {
            const relay_pair p = connect_pair();
            ASSERT_GE(p.server, 0) << pairs_.size();
            ASSERT_TRUE(chat_through(p, "w" + std::to_string(pairs_.size())));
        }
    }

    // The proxy's PSS once its relays have settled: a few reads, the least of them.
    long settled_pss_kb() {
        long least = -1;
        for (int look = 0; look < 5; ++look) {
            pause_ms(200);
            const long pss = proc_field(proxy_.proc.pid, "smaps_rollup", "Pss:");
            if (pss >= 0 && (least < 0 || pss < least)) least = pss;
        }
        return least;
    }
};

} // namespace

TEST_F(CrowdMemory, ARelayAtRestHoldsNoBufferAndNoThread) {
#if !defined(LUMET_TEST_RELEASE_BUILD)
    GTEST_SKIP() << "memory is measured in a release build without sanitizers";
#endif
    if (program_is_launched()) GTEST_SKIP() << "under a launcher the memory is the launcher's to count";
    constexpr int first = 100, more = 1000;
    if (raise_descriptor_limit(2 * (first + more) + 64) < 2 * (first + more) + 64)
        GTEST_SKIP() << "descriptor limit too low for " << first + more << " relays";
    add_relays(first);
    const long before_kb = settled_pss_kb();
    const int threads_before = count_threads(proxy_.proc.pid);
    add_relays(more);
    const long after_kb = settled_pss_kb();
    ASSERT_GT(before_kb, 0);
    ASSERT_GT(after_kb, 0);
    const long per_relay = (after_kb - before_kb) * 1024 / more;
    std::printf("PSS %ld KiB at %d relays, %ld KiB at %d: %ld bytes a relay\n", before_kb, first, after_kb,
                first + more, per_relay);
    EXPECT_LE(per_relay, most_bytes_per_relay);
    // The relays went on loops: at most one thread more for each processor, not one each.
    EXPECT_LE(count_threads(proxy_.proc.pid), threads_before + 8);
    // Every relay still relays after its rest.
    EXPECT_TRUE(chat_through(pairs_.front(), "first"));
    EXPECT_TRUE(chat_through(pairs_.back(), "last"));
}

// The server streams to a client that reads for a while, then looks away: the relay's calls
// have grown, yet it holds at most its largest buffer while the client pauses, every byte
// arrives once the client reads again, and once all has gone the pages go back.
TEST_F(CrowdMemory, AStreamToAPausedReaderHoldsOneLargeCallAtMostAndLosesNoByte) {
#if !defined(LUMET_TEST_RELEASE_BUILD)
    GTEST_SKIP() << "memory is measured in a release build without sanitizers";
#endif
    if (program_is_launched()) GTEST_SKIP() << "under a launcher the memory is the launcher's to count";
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    ASSERT_TRUE(chat_through(p, "first"));
    const long rest_kb = settled_pss_kb();
    std::string texts, wire;
    for (int i = 0; i < 400; ++i) {
        const std::string text(frame_max_plain, char('a' + i % 26));
        texts += text;
        wire += make_frame(text);
    }
    std::thread server([&] { EXPECT_TRUE(send_all(p.server, wire.data(), wire.size())); });
    std::string got = recv_up_to(p.client, texts.size() / 2, 10000);
    // The client looks away: the server's sends fill every buffer on the way, lumet's too.
    long paused_kb = 0;
    for (int look = 0; look < 5; ++look) {
        pause_ms(200);
        paused_kb = std::max(paused_kb, proc_field(proxy_.proc.pid, "smaps_rollup", "Pss:"));
    }
    got += recv_up_to(p.client, texts.size() - got.size(), 10000);
    server.join();
    EXPECT_EQ(got.size(), texts.size());
    EXPECT_TRUE(got == texts);
    ASSERT_GT(rest_kb, 0);
    std::printf("PSS %ld KiB at rest, %ld KiB while the client paused\n", rest_kb, paused_kb);
    // Its largest buffer, what waits for each sink and a little for the loop's own pages.
    EXPECT_LE((paused_kb - rest_kb) * 1024, long(relay_texts_most + 128 * 1024));
    EXPECT_LE((settled_pss_kb() - rest_kb) * 1024, 64 * 1024);
    EXPECT_TRUE(chat_through(p, "after"));
}
