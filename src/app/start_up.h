#pragma once
// A double-clicked lumet.exe owns its console window, and the window closes the moment
// lumet ends: a failed start would take its error message with it.

// From here until start_up_over, an ending while the console window is lumet's own waits
// for Enter first (but after the loopback refusal, which has waited already).
void hold_console_on_failed_start();

// Start-up is over: the listener stands, or help or --version ended it as asked.
void start_up_over();
