#pragma once
// The block layer's loops, one by one, for its own dispatch and for the tests that hold each
// of them against the reference. The program calls only blowfish.h.
//
// Two loops. The C++ loop takes four blocks a step, then a tail of one to three as one group;
// it runs on any processor and for short inputs. On x86-64 a loop in assembly takes six
// blocks a step (see bf_wide_steps for which inputs): a round of one block is 12 or 13 instructions there, its
// chain about 11 cycles, and six blocks side by side fill the core's issue width, where four
// leave it idle and eight would need more registers than the processor has (the compilers
// spill at eight). It keeps all twelve halves in registers, which the compilers do not.
#include <cstddef>
#include <cstdint>

#include "frame/blowfish.h"
#include "frame/subkey_tables.h"

#if defined(__x86_64__) && (defined(__ELF__) || defined(_WIN64))
#define BF_HAVE_X86_64_LOOP 1
#else
#define BF_HAVE_X86_64_LOOP 0
#endif

// The C++ loop over the whole blocks within size bytes.
void bf_encrypt_blocks_portable(const blowfish_tables& t, uint8_t* data, size_t size);
void bf_decrypt_blocks_portable(const blowfish_tables& t, uint8_t* data, size_t size);
// The same over blocks found through their addresses (count of them).
void bf_encrypt_at_portable(const blowfish_tables& t, uint8_t* const* blocks, size_t count);
void bf_decrypt_at_portable(const blowfish_tables& t, uint8_t* const* blocks, size_t count);

// How many six-block steps an input of this many blocks takes where there is that loop, the
// C++ loop doing the rest: every whole step from 12 blocks up. Below, a lone step is faster
// only when the rest is none, three or four blocks (6, 9 and 10 blocks): a rest of one, two
// or five blocks waits out its own chain of rounds, and then four and three, or four and four,
// in the C++ loop are faster (measured with codec_bench).
constexpr size_t bf_wide_steps(size_t blocks) {
    if (blocks >= 12) return blocks / 6;
    return blocks == 6 || blocks == 9 || blocks == 10 ? 1 : 0;
}

#if BF_HAVE_X86_64_LOOP
// steps x 6 blocks from data, or through the addresses at blocks (6 x steps of them).
extern "C" void lumet_bf6_encrypt(const blowfish_tables* t, uint8_t* data, size_t steps);
extern "C" void lumet_bf6_decrypt(const blowfish_tables* t, uint8_t* data, size_t steps);
extern "C" void lumet_bf6_encrypt_at(const blowfish_tables* t, uint8_t* const* blocks, size_t steps);
extern "C" void lumet_bf6_decrypt_at(const blowfish_tables* t, uint8_t* const* blocks, size_t steps);
#endif
