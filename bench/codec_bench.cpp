// The Blowfish block loops, both directions, against OpenSSL's BF_ecb_encrypt looping
// over the same buffer with the same tables. bench/ratios.py turns the figures into ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

// The block interface is deprecated in OpenSSL 3 but is the peer measured here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include "frame/blowfish.h"
#include "frame/subkey_tables.h"

namespace {

const size_t sizes[] = {8, 16, 24, 32, 40, 512, 65536};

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

std::vector<uint8_t> make_buffer(size_t size) {
    std::vector<uint8_t> buf(size);
    for (size_t i = 0; i < size; ++i) buf[i] = uint8_t(i * 131 + 7);
    return buf;
}

void run_ours(benchmark::State& state, bool encrypt, size_t size) {
    std::vector<uint8_t> buf = make_buffer(size);
    for (auto _ : state) {
        if (encrypt) bf_encrypt_blocks(tables, buf.data(), size);
        else bf_decrypt_blocks(tables, buf.data(), size);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void run_openssl(benchmark::State& state, bool encrypt, size_t size) {
    std::vector<uint8_t> buf = make_buffer(size);
    const int mode = encrypt ? BF_ENCRYPT : BF_DECRYPT;
    for (auto _ : state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        for (size_t off = 0; off + 8 <= size; off += 8) BF_ecb_encrypt(buf.data() + off, buf.data() + off, &openssl_key, mode);
#pragma GCC diagnostic pop
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Names read direction/peer/size, e.g. "encrypt/lumet/512" against "encrypt/openssl/512".
void register_all() {
    char name[64];
    for (const bool encrypt : {true, false}) {
        const char* dir = encrypt ? "encrypt" : "decrypt";
        for (const size_t size : sizes) {
            std::snprintf(name, sizeof name, "%s/openssl/%zu", dir, size);
            benchmark::RegisterBenchmark(name, run_openssl, encrypt, size);
            std::snprintf(name, sizeof name, "%s/lumet/%zu", dir, size);
            benchmark::RegisterBenchmark(name, run_ours, encrypt, size);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    set_up_tables();
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
