// The block layer of lumet-plain, a lumet that leaves every block as it is: relay_load sets
// its rate beside lumet's to tell the relay's I/O from the cipher. Every entry of the layer is
// here, so the linker takes none from the library. Never installed.
#include "frame/blowfish.h"

void bf_encrypt_blocks(const blowfish_tables&, uint8_t*, size_t) {}
void bf_decrypt_blocks(const blowfish_tables&, uint8_t*, size_t) {}
void bf_encrypt_spans(const blowfish_tables&, const bf_span*, size_t) {}
void bf_decrypt_spans(const blowfish_tables&, const bf_span*, size_t) {}
