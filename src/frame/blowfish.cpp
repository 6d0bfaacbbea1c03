#include "frame/blowfish.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMET_HAVE_AVX2_PATH 1
#else
#define LUMET_HAVE_AVX2_PATH 0
#endif

namespace {

// Blocks go through memcpy: frame bodies sit at any offset in the relay buffers.
inline uint32_t load_le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline uint32_t round_f(const blowfish_tables& t, uint32_t x) {
    return ((t.s[0][x >> 24] + t.s[1][(x >> 16) & 0xff]) ^ t.s[2][(x >> 8) & 0xff]) + t.s[3][x & 0xff];
}

// N independent blocks side by side, all 16 rounds unrolled, so their table loads overlap.
// The halves trade roles each round instead of being exchanged.
template <int N>
inline void encrypt_group(const blowfish_tables& t, uint8_t* data) {
    uint32_t l[N], r[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        l[j] = load_le(data + 8 * j);
        r[j] = load_le(data + 8 * j + 4);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            l[j] ^= t.p[i];
            r[j] ^= round_f(t, l[j]) ^ t.p[i + 1];
        }
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) l[j] ^= round_f(t, r[j]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        store_le(data + 8 * j, r[j] ^ t.p[17]);
        store_le(data + 8 * j + 4, l[j] ^ t.p[16]);
    }
}

template <int N>
inline void decrypt_group(const blowfish_tables& t, uint8_t* data) {
    uint32_t l[N], r[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        l[j] = load_le(data + 8 * j);
        r[j] = load_le(data + 8 * j + 4);
    }
#pragma GCC unroll 16
    for (int i = 17; i > 1; i -= 2) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            l[j] ^= t.p[i];
            r[j] ^= round_f(t, l[j]) ^ t.p[i - 1];
        }
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) l[j] ^= round_f(t, r[j]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        store_le(data + 8 * j, r[j] ^ t.p[0]);
        store_le(data + 8 * j + 4, l[j] ^ t.p[1]);
    }
}

constexpr int wide = 4; // blocks per step of the interleaved path

void encrypt_single(const blowfish_tables& t, uint8_t* data, size_t size) {
    for (size_t off = 0; off + 8 <= size; off += 8) encrypt_group<1>(t, data + off);
}

void decrypt_single(const blowfish_tables& t, uint8_t* data, size_t size) {
    for (size_t off = 0; off + 8 <= size; off += 8) decrypt_group<1>(t, data + off);
}

// The tail after the wide steps: at most wide - 1 blocks, two at a time while they last.
void encrypt_tail(const blowfish_tables& t, uint8_t* data, size_t blocks) {
    if (blocks >= 2) {
        encrypt_group<2>(t, data);
        data += 16;
        blocks -= 2;
    }
    if (blocks == 1) encrypt_group<1>(t, data);
}

void decrypt_tail(const blowfish_tables& t, uint8_t* data, size_t blocks) {
    if (blocks >= 2) {
        decrypt_group<2>(t, data);
        data += 16;
        blocks -= 2;
    }
    if (blocks == 1) decrypt_group<1>(t, data);
}

void encrypt_interleaved(const blowfish_tables& t, uint8_t* data, size_t size) {
    size_t blocks = size / 8;
    for (; blocks >= wide; blocks -= wide, data += 8 * wide) encrypt_group<wide>(t, data);
    encrypt_tail(t, data, blocks);
}

void decrypt_interleaved(const blowfish_tables& t, uint8_t* data, size_t size) {
    size_t blocks = size / 8;
    for (; blocks >= wide; blocks -= wide, data += 8 * wide) decrypt_group<wide>(t, data);
    decrypt_tail(t, data, blocks);
}

#if LUMET_HAVE_AVX2_PATH

// Eight blocks per pair of vectors: one vector of left halves, one of right halves, and the
// four S-box lookups of a round as four gathers.
struct avx2_consts {
    __m256i byte1, byte2, low;
};

__attribute__((target("avx2"))) inline avx2_consts make_avx2_consts() {
    // Shuffle masks (per 128-bit lane) that move byte 1 or 2 of every word to its low byte
    // and clear the rest.
    const __m256i byte1 = _mm256_setr_epi32(int(0x80808001u), int(0x80808005u), int(0x80808009u), int(0x8080800du),
                                            int(0x80808001u), int(0x80808005u), int(0x80808009u), int(0x8080800du));
    const __m256i byte2 = _mm256_setr_epi32(int(0x80808002u), int(0x80808006u), int(0x8080800au), int(0x8080800eu),
                                            int(0x80808002u), int(0x80808006u), int(0x8080800au), int(0x8080800eu));
    return {byte1, byte2, _mm256_set1_epi32(0xff)};
}

__attribute__((target("avx2"))) inline __m256i round_f8(const blowfish_tables& t, const avx2_consts& c, __m256i x) {
    const __m256i a = _mm256_srli_epi32(x, 24);
    const __m256i b = _mm256_shuffle_epi8(x, c.byte2);
    const __m256i d = _mm256_and_si256(x, c.low);
    const __m256i e = _mm256_shuffle_epi8(x, c.byte1);
    const __m256i sa = _mm256_i32gather_epi32(reinterpret_cast<const int*>(t.s[0]), a, 4);
    const __m256i sb = _mm256_i32gather_epi32(reinterpret_cast<const int*>(t.s[1]), b, 4);
    const __m256i se = _mm256_i32gather_epi32(reinterpret_cast<const int*>(t.s[2]), e, 4);
    const __m256i sd = _mm256_i32gather_epi32(reinterpret_cast<const int*>(t.s[3]), d, 4);
    return _mm256_add_epi32(_mm256_xor_si256(_mm256_add_epi32(sa, sb), se), sd);
}

__attribute__((target("avx2"))) inline __m256i p_word(const blowfish_tables& t, int i) {
    return _mm256_set1_epi32(int(t.p[i]));
}

// Splits 8 blocks into their left and right halves (in a lane order that join_halves undoes).
__attribute__((target("avx2"))) inline void split_halves(const uint8_t* data, __m256i* l, __m256i* r) {
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data)));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32)));
    *l = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    *r = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

__attribute__((target("avx2"))) inline void join_halves(uint8_t* data, __m256i l, __m256i r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(data), _mm256_unpacklo_epi32(l, r));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + 32), _mm256_unpackhi_epi32(l, r));
}

// V groups of 8 blocks at once, so one group's gathers overlap another's arithmetic.
template <int V>
__attribute__((target("avx2"))) inline void encrypt_vectors(const blowfish_tables& t, const avx2_consts& c,
                                                            uint8_t* data) {
    __m256i l[V], r[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) split_halves(data + 64 * v, &l[v], &r[v]);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        const __m256i p0 = p_word(t, i), p1 = p_word(t, i + 1);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            l[v] = _mm256_xor_si256(l[v], p0);
            r[v] = _mm256_xor_si256(r[v], _mm256_xor_si256(round_f8(t, c, l[v]), p1));
        }
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) l[v] = _mm256_xor_si256(l[v], round_f8(t, c, r[v]));
    }
    const __m256i p16 = p_word(t, 16), p17 = p_word(t, 17);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v)
        join_halves(data + 64 * v, _mm256_xor_si256(r[v], p17), _mm256_xor_si256(l[v], p16));
}

template <int V>
__attribute__((target("avx2"))) inline void decrypt_vectors(const blowfish_tables& t, const avx2_consts& c,
                                                            uint8_t* data) {
    __m256i l[V], r[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) split_halves(data + 64 * v, &l[v], &r[v]);
#pragma GCC unroll 16
    for (int i = 17; i > 1; i -= 2) {
        const __m256i p0 = p_word(t, i), p1 = p_word(t, i - 1);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            l[v] = _mm256_xor_si256(l[v], p0);
            r[v] = _mm256_xor_si256(r[v], _mm256_xor_si256(round_f8(t, c, l[v]), p1));
        }
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) l[v] = _mm256_xor_si256(l[v], round_f8(t, c, r[v]));
    }
    const __m256i p0 = p_word(t, 0), p1 = p_word(t, 1);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v)
        join_halves(data + 64 * v, _mm256_xor_si256(r[v], p0), _mm256_xor_si256(l[v], p1));
}

constexpr int avx2_groups = 2; // groups of 8 blocks per step

__attribute__((target("avx2"))) void encrypt_avx2(const blowfish_tables& t, uint8_t* data, size_t size) {
    const avx2_consts c = make_avx2_consts();
    size_t blocks = size / 8;
    for (; blocks >= 8 * avx2_groups; blocks -= 8 * avx2_groups, data += 64 * avx2_groups)
        encrypt_vectors<avx2_groups>(t, c, data);
    if (avx2_groups > 1 && blocks >= 8) {
        encrypt_vectors<1>(t, c, data);
        blocks -= 8;
        data += 64;
    }
    encrypt_interleaved(t, data, blocks * 8);
}

__attribute__((target("avx2"))) void decrypt_avx2(const blowfish_tables& t, uint8_t* data, size_t size) {
    const avx2_consts c = make_avx2_consts();
    size_t blocks = size / 8;
    for (; blocks >= 8 * avx2_groups; blocks -= 8 * avx2_groups, data += 64 * avx2_groups)
        decrypt_vectors<avx2_groups>(t, c, data);
    if (avx2_groups > 1 && blocks >= 8) {
        decrypt_vectors<1>(t, c, data);
        blocks -= 8;
        data += 64;
    }
    decrypt_interleaved(t, data, blocks * 8);
}

#endif

using block_loop = void (*)(const blowfish_tables&, uint8_t*, size_t);

struct path_entry {
    const char* name;
    block_loop encrypt;
    block_loop decrypt;
};

const path_entry paths[bf_path_count] = {
    {"single", encrypt_single, decrypt_single},
    {"interleaved", encrypt_interleaved, decrypt_interleaved},
#if LUMET_HAVE_AVX2_PATH
    {"avx2", encrypt_avx2, decrypt_avx2},
#else
    {"avx2", nullptr, nullptr},
#endif
};

// The chosen path; -1 until the first call picks the best one. Only tests and the benchmark
// change it, so relaxed order is enough.
std::atomic<int> current_path{-1};

const path_entry& current_entry() {
    int p = current_path.load(std::memory_order_relaxed);
    if (p < 0) {
        p = bf_best_path();
        current_path.store(p, std::memory_order_relaxed);
    }
    return paths[p];
}

bool valid(bf_path path) { return path >= 0 && path < bf_path_count; }

} // namespace

const char* bf_path_name(bf_path path) { return valid(path) ? paths[path].name : "unknown"; }

bool bf_path_supported(bf_path path) {
    if (!valid(path) || paths[path].encrypt == nullptr) return false;
#if LUMET_HAVE_AVX2_PATH
    if (path == bf_path_avx2) {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }
#endif
    return true;
}

namespace {

// Best of several runs over a small stack buffer, in nanoseconds.
long long time_path(bf_path path) {
    uint8_t buf[2048] = {};
    const blowfish_tables& t = default_subkey_tables();
    long long best = -1;
    for (int run = 0; run < 8; ++run) {
        const auto start = std::chrono::steady_clock::now();
        paths[path].encrypt(t, buf, sizeof buf);
        const long long ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        if (run > 0 && (best < 0 || ns < best)) best = ns;
    }
    return best;
}

// Gathers are fast on some CPUs and much slower than plain loads on others, and the CPU name
// a virtual machine shows says little about which: so the candidates are timed once.
bf_path measure_best_path() {
    if (!bf_path_supported(bf_path_avx2)) return bf_path_interleaved;
    return time_path(bf_path_avx2) < time_path(bf_path_interleaved) ? bf_path_avx2 : bf_path_interleaved;
}

} // namespace

bf_path bf_best_path() {
    static const bf_path best = measure_best_path();
    return best;
}

bf_path bf_current_path() {
    const int p = current_path.load(std::memory_order_relaxed);
    return p < 0 ? bf_best_path() : bf_path(p);
}

bool bf_use_path(bf_path path) {
    if (!bf_path_supported(path)) return false;
    current_path.store(path, std::memory_order_relaxed);
    return true;
}

void bf_encrypt_blocks_on(bf_path path, const blowfish_tables& t, uint8_t* data, size_t size) {
    paths[path].encrypt(t, data, size);
}

void bf_decrypt_blocks_on(bf_path path, const blowfish_tables& t, uint8_t* data, size_t size) {
    paths[path].decrypt(t, data, size);
}

void bf_encrypt_blocks_with(const blowfish_tables& t, uint8_t* data, size_t size) {
    current_entry().encrypt(t, data, size);
}

void bf_decrypt_blocks_with(const blowfish_tables& t, uint8_t* data, size_t size) {
    current_entry().decrypt(t, data, size);
}

void bf_encrypt_blocks(uint8_t* data, size_t size) { bf_encrypt_blocks_with(subkey_tables, data, size); }
void bf_decrypt_blocks(uint8_t* data, size_t size) { bf_decrypt_blocks_with(subkey_tables, data, size); }
