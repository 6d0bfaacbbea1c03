#include "relay/relay_loops.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace {

struct relay_node;

// One of a relay's two sockets, as its loop watches it.
struct watched_side {
    relay_node* node;
    net_socket s;
    unsigned want;  // what the loop is asked now
    unsigned got;   // what the last wait found, not yet taken
};

// A relay on a loop.
struct relay_node {
    relay_state* r;
    relay_ended ended;
    void* context;
    watched_side frames;  // the frames side (the server)
    watched_side lines;   // the lines side (the client)
    long long due_ms;     // when its turn is due though nothing is seen; -1: none
    bool settling;        // due_ms is the settle time
    bool ready;           // its sockets were found ready in this pass
    bool over;            // ended, or never taken on: forgotten after this pass
};

// A relay handed to a loop is watched from the handing thread on: a fresh relay waits for
// nothing but its sockets, so the loop needs no wake of its own (and no descriptor for one).
struct relay_loop {
    bool running;                     // guarded by starting
    net_loop* wait;
    std::mutex lock;                  // guards arriving, and a relay's first watch
    std::vector<relay_node*> arriving;
    std::atomic<unsigned> relays{0};  // arriving and moving
    std::vector<relay_node*> moving;  // the loop thread's own
};

// A new loop starts once each running one holds a relay, and each but the first ends once it
// holds none: clients that stream at once each get a processor, and give it back as they
// leave. A loop costs a descriptor: where descriptors are this scarce, relays share one loop.
constexpr unsigned relays_before_next_loop = 1;
constexpr size_t descriptors_for_a_loop = 256;

relay_loop loops[relay_loops_most];
std::mutex starting;  // guards which loops run, and a relay's count on its way to one

void finish(relay_loop* loop, relay_node* x, relay_end end) {
    net_loop_forget(loop->wait, x->frames.s);
    net_loop_forget(loop->wait, x->lines.s);
    x->over = true;
    x->ended(x->r, end, x->context);
}

// Asks the loop for what the relay waits for on one side now.
bool watch(relay_loop* loop, watched_side* side, unsigned want, net_error* error) {
    if (want == side->want) return true;
    side->want = want;
    return net_loop_watch(loop->wait, side->s, want, side, error);
}

// What is due for the relay now: its end, or its next wait.
void next_turn(relay_loop* loop, relay_node* x) {
    const relay_turn turn = relay_next_turn(x->r);
    if (turn.ends) return finish(loop, x, turn.end);
    x->due_ms = turn.timeout_ms < 0 ? -1 : system_monotonic_ms() + turn.timeout_ms;
    x->settling = turn.settling;
    if (!watch(loop, &x->frames, relay_wants(x->r, x->frames.s), &x->r->wait_error) ||
        !watch(loop, &x->lines, relay_wants(x->r, x->lines.s), &x->r->wait_error))
        finish(loop, x, relay_end::wait_failed);
}

void take_arrivals(relay_loop* loop) {
    std::vector<relay_node*> arrived;
    {
        const std::lock_guard<std::mutex> hold(loop->lock);
        arrived.swap(loop->arriving);
    }
    loop->moving.insert(loop->moving.end(), arrived.begin(), arrived.end());
}

// Ends every relay on the loop whose wait has failed: each says why, as a relay of its own does.
void wait_failed(relay_loop* loop, net_error error) {
    for (relay_node* x : loop->moving) {
        if (x->over) continue;
        x->r->wait_error = error;
        finish(loop, x, relay_end::wait_failed);
    }
}

void forget_ended(relay_loop* loop) {
    auto& m = loop->moving;
    const auto gone = std::partition(m.begin(), m.end(), [](const relay_node* x) { return !x->over; });
    for (auto i = gone; i != m.end(); ++i) {
        delete *i;
        --loop->relays;
    }
    m.erase(gone, m.end());
}

// True when the loop, not the first and holding no relay, has ended: no relay is handed to
// it from now on, and the thread ends.
bool retired(relay_loop* loop) {
    if (loop == &loops[0] || !loop->moving.empty()) return false;
    const std::lock_guard<std::mutex> hold(starting);
    if (loop->relays.load() != 0) return false;
    loop->running = false;
    net_loop_close(loop->wait);
    loop->wait = nullptr;
    return true;
}

void run_loop(void* arg) {
    relay_loop* loop = static_cast<relay_loop*>(arg);
    std::vector<relay_node*> ready;
    net_loop_event events[256];
    for (;;) {
        forget_ended(loop);
        if (retired(loop)) return;
        long long due = -1;
        for (const relay_node* x : loop->moving)
            if (x->due_ms >= 0 && (due < 0 || x->due_ms < due)) due = x->due_ms;
        const long long now = system_monotonic_ms();
        const int timeout = due < 0 ? -1 : due <= now ? 0 : int(due - now);
        net_error error = {};
        const int n = net_loop_wait(loop->wait, timeout, events, 256, &error);
        if (n < 0) {
            take_arrivals(loop);
            wait_failed(loop, error);
            continue;
        }
        // Before any event is looked at: the events of a relay just handed over are its.
        take_arrivals(loop);
        for (int i = 0; i < n; ++i) {
            watched_side* side = static_cast<watched_side*>(events[i].key);
            side->got |= events[i].got;
            if (!side->node->ready) ready.push_back(side->node);
            side->node->ready = true;
        }
        for (relay_node* x : ready) {
            x->ready = false;
            if (x->over) continue;
            const unsigned frames_got = x->frames.got, lines_got = x->lines.got;
            x->frames.got = x->lines.got = 0;
            relay_take_ready(x->r, x->frames.want, frames_got, x->lines.want, lines_got);
            next_turn(loop, x);
        }
        ready.clear();
        // Relays whose time has come with nothing seen.
        const long long later = system_monotonic_ms();
        for (relay_node* x : loop->moving) {
            if (x->over || x->due_ms < 0 || x->due_ms > later) continue;
            if (x->settling) relay_settle(x->r);
            next_turn(loop, x);
        }
    }
}

// The loop a new relay goes to: the one with the fewest relays, or a new one when each holds
// enough; null when none runs and none could start (*error says why).
relay_loop* choose_loop(net_error* error) {
    const std::lock_guard<std::mutex> hold(starting);
    relay_loop* fewest = nullptr;
    relay_loop* idle = nullptr;
    unsigned running = 0;
    for (relay_loop& loop : loops) {
        if (!loop.running) {
            if (!idle) idle = &loop;
            continue;
        }
        ++running;
        if (!fewest || loop.relays.load() < fewest->relays.load()) fewest = &loop;
    }
    // The processors are read once (a file read each time otherwise); the descriptor limit
    // each time, as it may be changed from outside while lumet runs.
    static const unsigned most = std::clamp(std::thread::hardware_concurrency(), 1u, relay_loops_most);
    const unsigned processors =
        unsigned(std::min<size_t>(most, std::max<size_t>(1, net_descriptor_limit() / descriptors_for_a_loop)));
    relay_loop* chosen = fewest;
    if (!fewest || (fewest->relays.load() >= relays_before_next_loop && running < processors)) {
        net_error why = {};
        idle->wait = net_loop_open(&why);
        idle->running = idle->wait != nullptr && system_start_thread(run_loop, idle);
        if (idle->running) {
            chosen = idle;
        } else if (idle->wait) {
            net_loop_close(idle->wait);
            idle->wait = nullptr;
            why = {10055, 0};  // WSAENOBUFS: no thread could be had
        }
        // The running loops take the relay; with none, it ends.
        if (!chosen && error) *error = why;
    }
    // Counted at once: a loop that holds none ends.
    if (chosen) ++chosen->relays;
    return chosen;
}

} // namespace

bool relay_on_loop(relay_state* r, relay_ended ended, void* context, net_error* error) {
    relay_loop* loop = choose_loop(error);
    if (!loop) return false;
    relay_node* x = new (std::nothrow) relay_node{r, ended, context, {}, {}, -1, false, false, false};
    if (!x) {
        if (error) *error = {10055, 0};  // WSAENOBUFS
        --loop->relays;
        return false;
    }
    x->frames = {x, r->to_texts.source, relay_wants(r, r->to_texts.source), 0};
    x->lines = {x, r->to_frames.source, relay_wants(r, r->to_frames.source), 0};
    relay_start_clocks(r);
    // Its first turn waits for its sockets alone: nothing is due before traffic. The loop
    // takes it in before it looks at any event of its, and not before both are watched.
    const std::lock_guard<std::mutex> hold(loop->lock);
    loop->arriving.push_back(x);
    if (net_loop_watch(loop->wait, x->frames.s, x->frames.want, &x->frames, error) &&
        net_loop_watch(loop->wait, x->lines.s, x->lines.want, &x->lines, error))
        return true;
    // Not taken on: the loop forgets it after the pass that may still see its first socket.
    net_loop_forget(loop->wait, x->frames.s);
    net_loop_forget(loop->wait, x->lines.s);
    x->over = true;
    return false;
}
