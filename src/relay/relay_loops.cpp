#include "relay/relay_loops.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "link/server_target.h"
#include "platform/system.h"
#include "relay/timer_heap.h"

namespace {

struct relay_node;

// One of a relay's two sockets, as its loop watches it.
struct watched_side {
    relay_node* node;
    net_socket s;
    unsigned want;  // what the loop is asked now
    unsigned got;   // what the last wait found, not yet taken
};

// A relay on a loop: in its connect phase while step is set, then moving its traffic.
struct relay_node {
    relay_phase_step step;  // the connect phase's; null once the traffic moves
    void* phase;
    relay_state* r;         // the traffic, once it moves
    relay_ended ended;
    void* context;
    watched_side frames;    // the frames side (the server)
    watched_side lines;     // the lines side (the client)
    timer_slot timer;       // when its turn is due though nothing is seen
    bool settling;          // the timer is the settle time
    bool ready;             // its sockets were found ready in this pass
    bool over;              // ended: forgotten after this pass
    size_t slot;            // its place in the loop's relays
};

// The loop threads watch and forget their relays' sockets themselves: a relay handed over
// waits in arriving, and the loop is woken to take it.
struct relay_loop {
    bool running;                     // guarded by starting
    net_loop* wait;
    std::mutex lock;                  // guards arriving
    std::vector<relay_node*> arriving;
    std::atomic<bool> mail{false};    // something arrived, or the target moved
    std::atomic<bool> target_moved{false};
    std::atomic<unsigned> relays{0};  // arriving and on the loop
    std::vector<relay_node*> on_loop; // the loop thread's own
    std::vector<relay_node*> gone;    // ended in this pass
    timer_heap timers;
};

// A new loop starts once each running one holds a relay, and each but the first ends once it
// holds none: clients that stream at once each get a processor, and give it back as they
// leave. A loop costs two descriptors (its wait and its wake): where descriptors are this
// scarce, relays share one loop.
constexpr unsigned relays_before_next_loop = 1;
constexpr size_t descriptors_for_a_loop = 256;

relay_loop loops[relay_loops_most];
std::mutex starting;  // guards which loops run, and a relay's count on its way to one

void set_due(relay_loop* loop, relay_node* x, long long due) { timer_set(&loop->timers, &x->timer, due); }

void forget(relay_loop* loop, watched_side* side) {
    if (side->want != 0) net_loop_forget(loop->wait, side->s);
    side->want = 0;
}

void finish(relay_loop* loop, relay_node* x, relay_end end) {
    forget(loop, &x->frames);
    forget(loop, &x->lines);
    set_due(loop, x, -1);
    x->over = true;
    loop->gone.push_back(x);
    x->ended(x->r, end, x->context);
}

// Asks the loop for what the relay waits for on one side now.
bool watch(relay_loop* loop, watched_side* side, unsigned want, net_error* error) {
    if (want == side->want) return true;
    side->want = want;
    return net_loop_watch(loop->wait, side->s, want, side, error);
}

// Asks again whatever the last want: a socket the phase closed may have given its number to
// the next, which the system's wait does not know yet.
bool watch_anew(relay_loop* loop, watched_side* side, net_socket s, unsigned want, net_error* error) {
    if (side->want != 0 && side->s != s) net_loop_forget(loop->wait, side->s);
    side->s = s;
    side->want = want;
    if (s == net_invalid_socket || want == 0) {
        if (s != net_invalid_socket) net_loop_forget(loop->wait, s);
        side->want = 0;
        return true;
    }
    return net_loop_watch(loop->wait, s, want, side, error);
}

// What is due for the relay now: its end, or its next wait.
void next_turn(relay_loop* loop, relay_node* x) {
    const relay_turn turn = relay_next_turn(x->r);
    if (turn.ends) return finish(loop, x, turn.end);
    set_due(loop, x, turn.timeout_ms < 0 ? -1 : system_monotonic_ms() + turn.timeout_ms);
    x->settling = turn.settling;
    if (!watch(loop, &x->frames, relay_wants(x->r, x->frames.s), &x->r->wait_error) ||
        !watch(loop, &x->lines, relay_wants(x->r, x->lines.s), &x->r->wait_error))
        finish(loop, x, relay_end::wait_failed);
}

// A phase whose own end it has said and done: forgotten, with nothing to call.
void phase_over(relay_loop* loop, relay_node* x) {
    forget(loop, &x->frames);
    forget(loop, &x->lines);
    set_due(loop, x, -1);
    x->over = true;
    loop->gone.push_back(x);
}

// The traffic of a phase whose connection stands begins: its first turn is taken at once.
void begin_traffic(relay_loop* loop, relay_node* x, const relay_phase_turn& t) {
    x->step = nullptr;
    x->r = t.traffic;
    x->ended = t.ended;
    x->context = t.context;
    relay_state* r = x->r;
    relay_start_clocks(r);
    // The gateway's sides are the other way round: the phase's server is the traffic's lines side.
    forget(loop, &x->frames);
    forget(loop, &x->lines);
    if (!watch_anew(loop, &x->frames, r->to_texts.source, relay_wants(r, r->to_texts.source), &r->wait_error) ||
        !watch_anew(loop, &x->lines, r->to_frames.source, relay_wants(r, r->to_frames.source), &r->wait_error))
        return finish(loop, x, relay_end::wait_failed);
    next_turn(loop, x);
}

void step_phase(relay_loop* loop, relay_node* x, unsigned frames_got, unsigned lines_got, bool target_moved) {
    const relay_phase_turn t = x->step(x->phase, frames_got, lines_got, target_moved);
    if (t.next == relay_phase_next::over) return phase_over(loop, x);
    if (t.next == relay_phase_next::relay) return begin_traffic(loop, x, t);
    set_due(loop, x, t.due_ms);
    net_error error = {};
    if (watch_anew(loop, &x->frames, t.server, t.server_want, &error) &&
        watch_anew(loop, &x->lines, t.client, t.client_want, &error))
        return;
    // A wait that cannot watch a phase's socket is told as a passing time: the phase's own
    // timer (its connect limit, or its next turn) still ends what waits, and its next step
    // asks again.
    set_due(loop, x, system_monotonic_ms() + 50);
}

void take_arrivals(relay_loop* loop) {
    if (!loop->mail.exchange(false)) return;
    std::vector<relay_node*> arrived;
    {
        const std::lock_guard<std::mutex> hold(loop->lock);
        arrived.swap(loop->arriving);
    }
    for (relay_node* x : arrived) {
        x->slot = loop->on_loop.size();
        loop->on_loop.push_back(x);
        step_phase(loop, x, 0, 0, false);
    }
    // A lookup's answer: the phases that wait for their turn look at the target again at once.
    if (loop->target_moved.exchange(false))
        for (size_t i = 0; i < loop->on_loop.size(); ++i) {
            relay_node* x = loop->on_loop[i];
            if (!x->over && x->step) step_phase(loop, x, 0, 0, true);
        }
}

// Ends every relay on the loop whose wait has failed: each says why, as a relay of its own
// does. A phase is stepped instead: it looks at its sockets itself, and its timers hold.
void wait_failed(relay_loop* loop, net_error error) {
    for (size_t i = 0; i < loop->on_loop.size(); ++i) {
        relay_node* x = loop->on_loop[i];
        if (x->over) continue;
        if (x->step) {
            step_phase(loop, x, 0, 0, false);
            continue;
        }
        x->r->wait_error = error;
        finish(loop, x, relay_end::wait_failed);
    }
}

void forget_ended(relay_loop* loop) {
    for (relay_node* x : loop->gone) {
        relay_node* last = loop->on_loop.back();
        loop->on_loop[x->slot] = last;
        last->slot = x->slot;
        loop->on_loop.pop_back();
        delete x;
        --loop->relays;
    }
    loop->gone.clear();
}

// True when the loop, not the first and holding no relay, has ended: no relay is handed to
// it from now on, and the thread ends.
bool retired(relay_loop* loop) {
    if (loop == &loops[0] || !loop->on_loop.empty()) return false;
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
        const timer_slot* first = timer_first(&loop->timers);
        const long long now = system_monotonic_ms();
        const int timeout = loop->mail.load() ? 0 : !first ? -1 : first->due <= now ? 0 : int(first->due - now);
        net_error error = {};
        const int n = net_loop_wait(loop->wait, timeout, events, 256, &error);
        if (n < 0) {
            take_arrivals(loop);
            wait_failed(loop, error);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            watched_side* side = static_cast<watched_side*>(events[i].key);
            side->got |= events[i].got;
            if (!side->node->ready) ready.push_back(side->node);
            side->node->ready = true;
        }
        for (relay_node* x : ready) {
            x->ready = false;
            const unsigned frames_got = x->frames.got, lines_got = x->lines.got;
            x->frames.got = x->lines.got = 0;
            if (x->over) continue;
            if (x->step) {
                step_phase(loop, x, frames_got, lines_got, false);
                continue;
            }
            relay_take_ready(x->r, x->frames.want, frames_got, x->lines.want, lines_got);
            next_turn(loop, x);
        }
        ready.clear();
        // Relays whose time has come with nothing seen, the earliest first, each once a pass.
        const long long later = system_monotonic_ms();
        for (timer_slot* t = timer_first(&loop->timers); t && t->due <= later; t = timer_first(&loop->timers)) {
            relay_node* x = static_cast<relay_node*>(t->owner);
            set_due(loop, x, -1);
            ready.push_back(x);
        }
        for (relay_node* x : ready) {
            if (x->over) continue;
            if (x->step) {
                step_phase(loop, x, 0, 0, false);
                continue;
            }
            if (x->settling) relay_settle(x->r);
            next_turn(loop, x);
        }
        ready.clear();
        take_arrivals(loop);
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
    // Once every loop it may have runs, no limit is read: a crowd arriving at once costs the
    // accept loop no call to the system per client here.
    static const unsigned most = std::clamp(std::thread::hardware_concurrency(), 1u, relay_loops_most);
    auto processors = [] {
        return unsigned(std::min<size_t>(most, std::max<size_t>(1, net_descriptor_limit() / descriptors_for_a_loop)));
    };
    relay_loop* chosen = fewest;
    if (!fewest || (fewest->relays.load() >= relays_before_next_loop && running < most && running < processors())) {
        net_error why = {};
        idle->wait = net_loop_open(&why);
        if (idle->wait && !net_loop_make_wakeable(idle->wait, &why)) {
            net_loop_close(idle->wait);
            idle->wait = nullptr;
        }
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

bool relay_phase_on_loop(relay_phase_step step, void* phase, net_error* error) {
    on_target_moved(relay_loops_target_moved);
    relay_loop* loop = choose_loop(error);
    if (!loop) return false;
    relay_node* x = new (std::nothrow) relay_node{};
    if (!x) {
        if (error) *error = {10055, 0};  // WSAENOBUFS
        --loop->relays;
        return false;
    }
    x->step = step;
    x->phase = phase;
    x->frames = {x, net_invalid_socket, 0, 0};
    x->lines = {x, net_invalid_socket, 0, 0};
    x->timer.owner = x;
    {
        const std::lock_guard<std::mutex> hold(loop->lock);
        loop->arriving.push_back(x);
    }
    // A loop told already takes this one with the others: one wake for them all.
    if (!loop->mail.exchange(true)) net_loop_wake(loop->wait);
    return true;
}

void relay_loops_target_moved() {
    const std::lock_guard<std::mutex> hold(starting);
    for (relay_loop& loop : loops) {
        if (!loop.running) continue;
        loop.target_moved = true;
        loop.mail = true;
        net_loop_wake(loop.wait);
    }
}
