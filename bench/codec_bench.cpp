// The Blowfish block loops, both directions, against OpenSSL's BF_ecb_encrypt looping over
// the same buffer with the same tables, and against the C++ loop alone (the loop the
// program used before the six-block one). Every figure is a ratio of slices that ran right
// next to each other: a repetition is a few rounds of one short slice of each peer, in an
// order that turns from round to round, and gives one ratio; the figure is the median of
// the repetitions' ratios with the lowest and highest. Slices are timed in the thread's
// processor time.
//
//   codec_bench [--reps N] [--rounds N] [--slice-ms MS] [--sizes 16,64,...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

// The block interface is deprecated in OpenSSL 3 but is the peer measured here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include "frame/blowfish.h"
#include "frame/blowfish_loops.h"
#include "frame/subkey_tables.h"

namespace {

// The thread's own processor time: a slice that another process interrupts counts only the
// time it ran, so a busy machine changes what the core gives, not what the clock shows.
double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

struct options {
    int reps = 21;
    int rounds = 5;
    double slice_ms = 2.0;
    std::vector<size_t> sizes = {8, 16, 24, 40, 48, 64, 72, 80, 104, 512, 65536};
    // Lines of a pass: this many lines of line_size bytes, one call each or one for all.
    size_t lines = 64;
    std::vector<size_t> line_sizes = {40, 100};
};

blowfish_tables tables;
BF_KEY openssl_key;

void set_up_tables() {
    tables = default_subkey_tables();
    // Scramble the pi tables a little so no table entry is special.
    uint32_t x = 0x9e3779b9u;
    for (uint32_t& w : tables.p) w ^= (x = x * 1664525u + 1013904223u);
    for (auto& box : tables.s)
        for (uint32_t& w : box) w ^= (x = x * 1664525u + 1013904223u);
    static_assert(sizeof openssl_key.P == sizeof tables.p && sizeof openssl_key.S == sizeof tables.s);
    for (int i = 0; i < 18; ++i) openssl_key.P[i] = tables.p[i];
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 256; ++i) openssl_key.S[256 * b + i] = tables.s[b][i];
}

// One peer's work over a buffer of a given size: what a slice repeats.
using work = void (*)(uint8_t* data, size_t size, bool encrypt);

void run_openssl(uint8_t* data, size_t size, bool encrypt) {
    const int mode = encrypt ? BF_ENCRYPT : BF_DECRYPT;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    for (size_t off = 0; off + 8 <= size; off += 8) BF_ecb_encrypt(data + off, data + off, &openssl_key, mode);
#pragma GCC diagnostic pop
}

void run_cpp_loop(uint8_t* data, size_t size, bool encrypt) {
    if (encrypt) bf_encrypt_blocks_portable(tables, data, size);
    else bf_decrypt_blocks_portable(tables, data, size);
}

void run_lumet(uint8_t* data, size_t size, bool encrypt) {
    if (encrypt) bf_encrypt_blocks(tables, data, size);
    else bf_decrypt_blocks(tables, data, size);
}

// Keeps the compiler from dropping the work.
void touch(uint8_t* data) { asm volatile("" : : "r"(data) : "memory"); }

struct peer {
    const char* name;
    work run;
};

// One slice: iterations of one peer; returns the seconds they took.
double time_slice(const peer& p, uint8_t* data, size_t size, bool encrypt, long iterations) {
    const double start = thread_seconds();
    for (long i = 0; i < iterations; ++i) {
        p.run(data, size, encrypt);
        touch(data);
    }
    return thread_seconds() - start;
}

// How many iterations of a peer fill a slice, so that each peer's slices last about as long.
// A first call first: it may bind the symbol or fault in pages, and would make a slice short.
long iterations_for(const peer& p, uint8_t* data, size_t size, bool encrypt, double slice_ms) {
    p.run(data, size, encrypt);
    long n = 1;
    for (;;) {
        const double ms = 1000 * time_slice(p, data, size, encrypt, n);
        if (ms >= slice_ms / 4) return std::max(1L, long(double(n) * slice_ms / ms));
        n *= 2;
    }
}

struct spread {
    double median, low, high;
};

spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

std::string show(const spread& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", s.median, s.low, s.high);
    return text;
}

// rates[rep][peer] for peers measured in turns: each repetition is rounds of one slice
// each, the order turned by one each round.
std::vector<std::vector<double>> measure(const std::vector<peer>& peers, size_t size, bool encrypt, const options& o) {
    std::vector<uint8_t> buf(size);
    for (size_t i = 0; i < size; ++i) buf[i] = uint8_t(i * 131 + 7);
    std::vector<long> iterations;
    for (const peer& p : peers) iterations.push_back(iterations_for(p, buf.data(), size, encrypt, o.slice_ms));
    std::vector<std::vector<double>> rates(size_t(o.reps), std::vector<double>(peers.size()));
    for (int rep = 0; rep < o.reps; ++rep) {
        std::vector<double> bytes(peers.size()), seconds(peers.size());
        for (int round = 0; round < o.rounds; ++round) {
            for (size_t k = 0; k < peers.size(); ++k) {
                const size_t i = (k + size_t(rep * o.rounds + round)) % peers.size();
                seconds[i] += time_slice(peers[i], buf.data(), size, encrypt, iterations[i]);
                bytes[i] += double(size) * double(iterations[i]);
            }
        }
        for (size_t i = 0; i < peers.size(); ++i) rates[size_t(rep)][i] = bytes[i] / seconds[i];
    }
    return rates;
}

std::vector<double> ratios(const std::vector<std::vector<double>>& rates, size_t a, size_t b) {
    std::vector<double> out;
    for (const auto& rep : rates) out.push_back(rep[a] / rep[b]);
    return out;
}

double median_rate(const std::vector<std::vector<double>>& rates, size_t i) {
    std::vector<double> v;
    for (const auto& rep : rates) v.push_back(rep[i]);
    return spread_of(v).median;
}

void cipher_table(const options& o) {
    const std::vector<peer> peers = {{"openssl", run_openssl}, {"C++ loop", run_cpp_loop}, {"lumet", run_lumet}};
    std::printf("%-8s %6s %10s %10s %12s  %-20s %-20s %-20s\n", "", "size", "lumet MB/s", "C++ MB/s", "OpenSSL MB/s",
                "lumet / OpenSSL", "C++ loop / OpenSSL", "lumet / C++ loop");
    for (const bool encrypt : {true, false}) {
        for (const size_t size : o.sizes) {
            const auto rates = measure(peers, size, encrypt, o);
            std::printf("%-8s %6zu %10.1f %10.1f %12.1f  %-20s %-20s %-20s\n", encrypt ? "encrypt" : "decrypt", size,
                        median_rate(rates, 2) / 1e6, median_rate(rates, 1) / 1e6, median_rate(rates, 0) / 1e6,
                        show(spread_of(ratios(rates, 2, 0))).c_str(), show(spread_of(ratios(rates, 1, 0))).c_str(),
                        show(spread_of(ratios(rates, 2, 1))).c_str());
            std::fflush(stdout);
        }
    }
}

// The lines of one pass, each line's blocks at its own place in one buffer with a frame's
// length fields between them, as the relay lays out the frames it sends.
size_t pass_lines = 64, pass_line_size = 100;

size_t pass_stride() { return 2 + ((pass_line_size + 7) & ~size_t(7)) + 2; }

void run_line_by_line(uint8_t* data, size_t, bool) {
    const size_t b = (pass_line_size + 7) & ~size_t(7);
    for (size_t i = 0; i < pass_lines; ++i) bf_encrypt_blocks(tables, data + i * pass_stride() + 2, b);
}

void run_pass_at_once(uint8_t* data, size_t, bool) {
    const size_t b = (pass_line_size + 7) & ~size_t(7);
    bf_span spans[256];
    for (size_t i = 0; i < pass_lines; ++i) spans[i] = {data + i * pass_stride() + 2, b};
    bf_encrypt_spans(tables, spans, pass_lines);
}

void lines_table(const options& o) {
    const std::vector<peer> peers = {{"line by line", run_line_by_line}, {"the pass at once", run_pass_at_once}};
    std::printf("\n%zu lines a pass, enciphered line by line or all at once (bf_encrypt_spans)\n", o.lines);
    std::printf("%10s %16s %16s  %-20s\n", "line bytes", "one by one ns", "at once ns", "at once / one by one");
    pass_lines = std::min<size_t>(o.lines, 256);
    for (const size_t size : o.line_sizes) {
        pass_line_size = size;
        const auto rates = measure(peers, pass_lines * pass_stride(), true, o);
        const double bytes = double(pass_lines * pass_stride());
        std::printf("%10zu %16.1f %16.1f  %-20s\n", size, 1e9 * bytes / median_rate(rates, 0) / double(pass_lines),
                    1e9 * bytes / median_rate(rates, 1) / double(pass_lines), show(spread_of(ratios(rates, 1, 0))).c_str());
        std::fflush(stdout);
    }
}

std::vector<size_t> parse_sizes(const char* text) {
    std::vector<size_t> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p || v == 0) break;
        out.push_back(size_t(v));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) {
            std::fprintf(stderr, "usage: codec_bench [--reps N] [--rounds N] [--slice-ms MS] [--sizes A,B,...] [--lines N] [--line-sizes A,B,...]\n");
            return 2;
        }
        ++i;
        if (arg == "--reps") o.reps = std::max(1, std::atoi(value));
        else if (arg == "--rounds") o.rounds = std::max(1, std::atoi(value));
        else if (arg == "--slice-ms") o.slice_ms = std::max(0.1, std::atof(value));
        else if (arg == "--sizes") o.sizes = parse_sizes(value);
        else if (arg == "--lines") o.lines = size_t(std::max(1, std::atoi(value)));
        else if (arg == "--line-sizes") o.line_sizes = parse_sizes(value);
        else {
            std::fprintf(stderr, "codec_bench: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    set_up_tables();
    std::printf("%d repetitions of %d rounds, slices of %.1f ms; the six-block loop is %s\n", o.reps, o.rounds, o.slice_ms,
                BF_HAVE_X86_64_LOOP ? "built in" : "not built for this processor");
    cipher_table(o);
    lines_table(o);
    return 0;
}
