#pragma once
// lumet --check: whether the chat server answers, and in IRC with the tables in force, before
// any IRC client is pointed at lumet.
#include "frame/subkey_tables.h"

// Connects to the selected server as a relay would (the rotation, its pace, its limit, its
// lines), sends one line that every IRC server answers before registration, and waits for the
// first frame. Prints one verdict line and ends: 0 when the answer deciphers to IRC, 1 when it
// does not, when no host answered, or when nothing came back in time.
[[noreturn]] void run_check(const blowfish_tables* tables);
