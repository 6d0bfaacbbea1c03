#pragma once
// The clock the helpers' time limits are measured on.
#include <chrono>
#include <thread>

inline long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The same clock in seconds, finely enough for round trips of a few microseconds.
inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether `holds()` comes true within limit_ms, looked at every 10 ms.
template <typename Condition>
bool eventually(int limit_ms, Condition holds) {
    for (const long long until = now_ms() + limit_ms;; pause_ms(10)) {
        if (holds()) return true;
        if (now_ms() > until) return false;
    }
}
