// The Blowfish block layer: the published vectors, OpenSSL as the reference, ECB behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The block interface is deprecated in OpenSSL 3, but it is the reference used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <functional>
#include <random>

#include "frame/blowfish.h"
#include "frame/blowfish_loops.h"
#include "support/blowfish_reference.h"

namespace {

// Reads two hex digits per byte, so "4EF9" gives the bytes 4E and F9. A lone digit at the end is
// dropped, and std::stoul throws on a pair that does not start with a hex digit.
std::vector<uint8_t> from_hex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Lets OpenSSL run on tables that no key produced, by filling its key structure directly instead
// of calling BF_set_key.
BF_KEY openssl_key_from(const blowfish_tables& t) {
    BF_KEY key;
    // The loops below copy 18 and 4 * 256 words by index. Equal sizes on both sides mean that
    // nothing is left unset in key, and the schedule test relies on the same match when it
    // compares raw memory.
    static_assert(sizeof key.P == sizeof t.p && sizeof key.S == sizeof t.s);
    for (int i = 0; i < 18; ++i) key.P[i] = t.p[i];
    // OpenSSL keeps the four S-boxes as one flat array, so t.s[2][5] lands at S[517].
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 256; ++i) key.S[256 * b + i] = t.s[b][i];
    return key;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// OpenSSL over data in its own byte order (words high byte first).
void openssl_ecb(const BF_KEY& key, uint8_t* data, size_t size, bool encrypt) {
    // Each block is handled by itself and in place. The condition stops before a partial block:
    // with size 13 only offset 0 is taken and the last 5 bytes stay as they were.
    for (size_t off = 0; off + 8 <= size; off += 8)
        BF_ecb_encrypt(data + off, data + off, &key, encrypt ? BF_ENCRYPT : BF_DECRYPT);
}

void openssl_set_key(BF_KEY* key, const std::vector<uint8_t>& bytes) { BF_set_key(key, int(bytes.size()), bytes.data()); }
#pragma GCC diagnostic pop

// OpenSSL over data in our byte order.
std::vector<uint8_t> openssl_ours(const blowfish_tables& t, std::vector<uint8_t> data, bool encrypt) {
    // The tables hold words, not bytes, so they go across unchanged. Only the data needs its byte
    // order turned, once before OpenSSL reads it and once more to bring the result back. The data
    // came in by value, so the caller's vector keeps its contents.
    const BF_KEY key = openssl_key_from(t);
    swap_word_bytes(data.data(), data.size());
    openssl_ecb(key, data.data(), data.size(), encrypt);
    swap_word_bytes(data.data(), data.size());
    return data;
}

// The size is in bytes, not blocks, and is handed on as given, even when it is not a multiple of
// 8.
void run_ours(const blowfish_tables& t, std::vector<uint8_t>& data, bool encrypt, size_t size) {
    if (encrypt) bf_encrypt_blocks(t, data.data(), size);
    else bf_decrypt_blocks(t, data.data(), size);
}

// All three are hex text of 16 digits, which from_hex turns into 8 bytes each.
struct vector_case {
    const char* key;
    const char* clear;
    const char* cipher;
};

// The classic ECB set with 8-byte keys, in its own byte order.
const vector_case published[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// Block counts that reach every branch: each tail alone (1 to 3), whole four-block steps,
// steps and each tail, and 64 KiB, the size of a full frame body.
const size_t block_counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24, 27, 31, 32, 33, 34, 64, 67, 1000, 8192};

// Compares the test's own schedule with BF_set_key for each key in the table. The block tests that
// use published keys build on this result: if it fails, their failures say nothing about the block
// code.
TEST(blowfish_vectors, test_key_schedule_matches_openssl) {
    // The vectors need a key schedule, which only the test runs; check it first.
    for (const vector_case& v : published) {
        SCOPED_TRACE(v.key);
        const std::vector<uint8_t> key = from_hex(v.key);
        const blowfish_tables ours = schedule_key(key.data(), key.size());
        BF_KEY theirs;
        openssl_set_key(&theirs, key);
        // A raw memory comparison works because both sides hold the words in native order, and a
        // [4][256] array lies in memory just like OpenSSL's flat one.
        EXPECT_EQ(0, std::memcmp(ours.p, theirs.P, sizeof ours.p));
        EXPECT_EQ(0, std::memcmp(ours.s, theirs.S, sizeof ours.s));
    }
}

// Uses only OpenSSL and the table, none of the code under test, so a failure here points at a
// wrong row. No bytes are swapped, since the table is already in OpenSSL's order.
TEST(blowfish_vectors, openssl_agrees_with_every_published_vector) {
    // Guards the table above against a misremembered digit.
    for (const vector_case& v : published) {
        SCOPED_TRACE(v.key);
        const std::vector<uint8_t> key = from_hex(v.key);
        BF_KEY k;
        openssl_set_key(&k, key);
        std::vector<uint8_t> block = from_hex(v.clear);
        openssl_ecb(k, block.data(), 8, true);
        EXPECT_EQ(from_hex(v.cipher), block);
    }
}

// Runs each vector through the code under test in both directions. The table is in the published
// byte order, so the data is swapped before each run and swapped back before each comparison.
TEST(blowfish_blocks, published_vectors_in_both_directions) {
    for (const vector_case& v : published) {
        SCOPED_TRACE(v.key);
        const std::vector<uint8_t> key = from_hex(v.key);
        const blowfish_tables t = schedule_key(key.data(), key.size());
        const std::vector<uint8_t> clear = from_hex(v.clear), cipher = from_hex(v.cipher);
        // Copies of the block, so the four-block steps and the tail meet it; ECB makes each
        // the same.
        for (const size_t count : {size_t(1), size_t(2), size_t(5), size_t(27)}) {
            std::vector<uint8_t> data;
            for (size_t i = 0; i < count; ++i) data.insert(data.end(), clear.begin(), clear.end());
            swap_word_bytes(data.data(), data.size());
            run_ours(t, data, true, data.size());
            swap_word_bytes(data.data(), data.size());
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(cipher, std::vector<uint8_t>(data.begin() + 8 * i, data.begin() + 8 * i + 8)) << "block " << i;
            // The comparison above needed the published order. Deciphering must start from the
            // order the block code wrote, so the swap is undone first.
            swap_word_bytes(data.data(), data.size());
            run_ours(t, data, false, data.size());
            swap_word_bytes(data.data(), data.size());
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(clear, std::vector<uint8_t>(data.begin() + 8 * i, data.begin() + 8 * i + 8)) << "block " << i;
        }
    }
}

// Random tables take the key schedule out of the picture: both sides get the same words, so a
// mismatch can only come from the block code or the byte order. Each count is run as encipher then
// decipher, and then the other way round.
TEST(blowfish_blocks, agrees_with_openssl_and_inverts_on_random_tables) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const blowfish_tables t = random_tables(seed);
        for (const size_t blocks : block_counts) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << blocks << " blocks");
            // Exactly sized, so a read or write past the blocks trips the address sanitizer.
            const std::vector<uint8_t> plain = random_bytes(8 * blocks, seed * 1000 + uint32_t(blocks));
            std::vector<uint8_t> data = plain;
            run_ours(t, data, true, data.size());
            ASSERT_EQ(openssl_ours(t, plain, true), data);
            // With no blocks both vectors are empty and therefore equal, so the check that
            // enciphering changed something has to skip that count.
            if (blocks > 0) {
                ASSERT_NE(plain, data);
            }
            run_ours(t, data, false, data.size());
            ASSERT_EQ(plain, data);
            // Deciphering first is just as much a permutation.
            run_ours(t, data, false, data.size());
            // At this point data was the plain bytes again before the last call, so this compares
            // deciphering of arbitrary input with OpenSSL, not just the undoing of an earlier
            // encipherment.
            ASSERT_EQ(openssl_ours(t, plain, false), data);
            run_ours(t, data, true, data.size());
            ASSERT_EQ(plain, data);
        }
    }
}

// Every loop of the block layer, and the entries that choose among them, over whole blocks
// that sit between guard bytes: a loop is given a number of blocks and where they are.
struct block_loop {
    const char* name;
    size_t step;  // block counts it takes: multiples of this
    // The count is in blocks. Each row converts it to what its function takes: bytes, addresses or
    // groups of six.
    std::function<void(const blowfish_tables&, uint8_t* data, size_t blocks, bool encrypt)> run;
};

// The blocks' addresses in an order of their own, so a loop that took them in sequence
// instead would show.
std::vector<uint8_t*> shuffled_addresses(uint8_t* data, size_t blocks) {
    std::vector<uint8_t*> at(blocks);
    for (size_t i = 0; i < blocks; ++i) at[i] = data + 8 * i;
    // The generator is seeded with the count, so a failing count fails again with the same order.
    // In ECB the order of the blocks does not affect the result, so the buffer can still be
    // compared with a reference that ran straight through.
    std::shuffle(at.begin(), at.end(), std::mt19937(uint32_t(blocks)));
    return at;
}

// The blocks cut into spans of 0 to 40 blocks, each span with up to 7 bytes of its
// neighbour behind it that it must leave alone.
std::vector<bf_span> cut_into_spans(uint8_t* data, size_t blocks) {
    std::mt19937 gen(uint32_t(blocks) + 99);
    std::vector<bf_span> spans;
    size_t at = 0;
    while (at < blocks) {
        // The draw may be 0, which adds an empty span and leaves at where it is; the loop then
        // simply draws again. The minimum keeps the last span from running beyond the blocks.
        const size_t n = std::min<size_t>(gen() % 41, blocks - at);
        // The extra bytes make the size no multiple of 8: 5 blocks with 3 bytes over give a size
        // of 43, of which 40 may change. Those 3 bytes belong to the next span, so touching them
        // would spoil its result. The span that reaches the end gets none, as no neighbour follows
        // it.
        const size_t over = at + n < blocks ? gen() % 8 : 0;
        spans.push_back({data + 8 * at, 8 * n + over});
        at += n;
    }
    // Puts an empty span in the middle of the list whatever the draws were. With 0 blocks it is
    // the only span, so the list itself is never empty.
    spans.insert(spans.begin() + long(spans.size() / 2), bf_span{data, 0});
    return spans;
}

// Each row wraps one way into the cipher behind the same signature, so that a single test can hold
// them all against the reference. A new loop needs only a row here, with the step it can take.
const block_loop block_loops[] = {
    {"the entries", 1,
     [](const blowfish_tables& t, uint8_t* d, size_t n, bool enc) {
         if (enc) bf_encrypt_blocks(t, d, 8 * n);
         else bf_decrypt_blocks(t, d, 8 * n);
     }},
    {"the entries over spans", 1,
     [](const blowfish_tables& t, uint8_t* d, size_t n, bool enc) {
         const std::vector<bf_span> spans = cut_into_spans(d, n);
         if (enc) bf_encrypt_spans(t, spans.data(), spans.size());
         else bf_decrypt_spans(t, spans.data(), spans.size());
     }},
    {"the C++ loop", 1,
     [](const blowfish_tables& t, uint8_t* d, size_t n, bool enc) {
         if (enc) bf_encrypt_blocks_portable(t, d, 8 * n);
         else bf_decrypt_blocks_portable(t, d, 8 * n);
     }},
    {"the C++ loop through addresses", 1,
     [](const blowfish_tables& t, uint8_t* d, size_t n, bool enc) {
         const std::vector<uint8_t*> at = shuffled_addresses(d, n);
         if (enc) bf_encrypt_at_portable(t, at.data(), n);
         else bf_decrypt_at_portable(t, at.data(), n);
     }},
#if BF_HAVE_X86_64_LOOP
    {"the six-block loop", 6,
     [](const blowfish_tables& t, uint8_t* d, size_t n, bool enc) {
         // These take the number of six-block groups, so 18 blocks become 3. The division is exact
         // only because the row's step is 6; a remainder would be left out of the call.
         if (enc) lumet_bf6_encrypt(&t, d, n / 6);
         else lumet_bf6_decrypt(&t, d, n / 6);
     }},
    {"the six-block loop through addresses", 6,
     [](const blowfish_tables& t, uint8_t* d, size_t n, bool enc) {
         const std::vector<uint8_t*> at = shuffled_addresses(d, n);
         if (enc) lumet_bf6_encrypt_at(&t, at.data(), n / 6);
         else lumet_bf6_decrypt_at(&t, at.data(), n / 6);
     }},
#endif
};

// The reference works on a copy of the same bytes, and the two buffers are then compared whole.
TEST(blowfish_loops, every_loop_agrees_with_the_reference_on_every_count_up_to_64) {
    constexpr size_t guard = 16;
    for (const block_loop& loop : block_loops) {
        for (uint32_t seed = 21; seed <= 23; ++seed) {
            const blowfish_tables t = random_tables(seed);
            // A step of 1 gives all counts from 0 to 64, a step of 6 gives 0, 6, 12 and so on up
            // to 60.
            for (size_t blocks = 0; blocks <= 64; blocks += loop.step) {
                for (const bool encrypt : {true, false}) {
                    SCOPED_TRACE(testing::Message() << loop.name << ", seed " << seed << ", " << blocks << " blocks, "
                                                    << (encrypt ? "enciphering" : "deciphering"));
                    // There are 16 random bytes on each side of the blocks, so even the count 0
                    // has a buffer of 32 bytes that must come back unchanged.
                    const std::vector<uint8_t> before = random_bytes(8 * blocks + 2 * guard, seed * 7919 + uint32_t(blocks));
                    std::vector<uint8_t> expected = before;
                    // Only the middle part is handed to the reference, so the guard bytes in
                    // expected keep their first values. Comparing the whole vectors below
                    // therefore also catches a write outside the blocks.
                    if (encrypt) reference_encrypt_blocks(t, expected.data() + guard, 8 * blocks);
                    else reference_decrypt_blocks(t, expected.data() + guard, 8 * blocks);
                    std::vector<uint8_t> data = before;
                    loop.run(t, data.data() + guard, blocks, encrypt);
                    ASSERT_EQ(expected, data);
                }
            }
        }
    }
}

TEST(blowfish_loops, spans_beyond_one_batch_of_addresses_go_through_whole) {
    // Lines of 1 to 16 blocks, as the frames of a long pass, over many batches.
    const blowfish_tables t = random_tables(31);
    std::mt19937 gen(32);
    // data and expected are copied from plain, which must be declared first. The spans point into
    // data, so it must not be resized while they are in use.
    std::vector<uint8_t> plain = random_bytes(8 * 3000, 33), data = plain, expected = plain;
    std::vector<bf_span> spans;
    for (size_t at = 0; at < 3000;) {
        // Lengths run from 1 to 16, cut to what is left, so the 3000 blocks make at least 188
        // spans.
        const size_t n = std::min<size_t>(1 + gen() % 16, 3000 - at);
        spans.push_back({data.data() + 8 * at, 8 * n});
        at += n;
    }
    // The spans cover each block exactly once and without gaps, so one straight run over the
    // buffer gives the result they should add up to.
    reference_encrypt_blocks(t, expected.data(), expected.size());
    bf_encrypt_spans(t, spans.data(), spans.size());
    ASSERT_EQ(expected, data);
    bf_decrypt_spans(t, spans.data(), spans.size());
    ASSERT_EQ(plain, data);
}

TEST(blowfish_loops, the_reference_agrees_with_openssl) {
    // So that the loops above are held against Blowfish itself.
    const blowfish_tables t = random_tables(41);
    const std::vector<uint8_t> plain = random_bytes(8 * 9, 42);
    for (const bool encrypt : {true, false}) {
        std::vector<uint8_t> data = plain;
        if (encrypt) reference_encrypt_blocks(t, data.data(), data.size());
        else reference_decrypt_blocks(t, data.data(), data.size());
        EXPECT_EQ(openssl_ours(t, plain, encrypt), data);
    }
}

TEST(blowfish_blocks, leaves_bytes_after_the_last_whole_block_alone) {
    const blowfish_tables t = random_tables(7);
    for (const size_t size : {size_t(5), size_t(13), size_t(29), size_t(45), size_t(71), size_t(135)}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> plain = random_bytes(size, uint32_t(size));
        // Clearing the low three bits rounds down to whole blocks: 29 becomes 24, and 5 becomes 0,
        // where nothing at all may change.
        const size_t whole = size & ~size_t(7);
        for (const bool encrypt : {true, false}) {
            std::vector<uint8_t> data = plain;
            run_ours(t, data, encrypt, size);
            // The expected bytes are built from OpenSSL's result for the whole blocks and the
            // untouched tail of the input.
            std::vector<uint8_t> expected = openssl_ours(t, std::vector<uint8_t>(plain.begin(), plain.begin() + long(whole)), encrypt);
            expected.insert(expected.end(), plain.begin() + long(whole), plain.end());
            EXPECT_EQ(expected, data);
        }
    }
}

// Three random blocks are repeated in an irregular order of 31. Equal blocks so land at different
// places in the steps and in the tail, and a result that depended on the position would show.
TEST(blowfish_blocks, equal_plain_blocks_give_equal_cipher_blocks) {
    const blowfish_tables t = random_tables(11);
    const std::vector<uint8_t> kinds = random_bytes(3 * 8, 12);
    const int pattern[] = {0, 1, 0, 0, 2, 1, 2, 2, 0, 1, 1, 0, 2, 0, 1, 2, 2, 1, 0, 0, 1, 2, 0, 1, 1, 1, 0, 2, 2, 0, 1};
    const size_t n = sizeof pattern / sizeof pattern[0];
    std::vector<uint8_t> data;
    for (const int k : pattern) data.insert(data.end(), kinds.begin() + 8 * k, kinds.begin() + 8 * k + 8);
    run_ours(t, data, true, data.size());
    // The check goes both ways: the same kind must give the same cipher block, and different kinds
    // must differ, since a block cipher never maps two blocks to one.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            EXPECT_EQ(pattern[i] == pattern[j], std::memcmp(&data[8 * i], &data[8 * j], 8) == 0) << i << " vs " << j;
}

} // namespace
