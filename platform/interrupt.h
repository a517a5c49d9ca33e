// Interrupt seam: a request to end the program (a user's Ctrl-C, a service
// manager's stop, a closed terminal or SSH session) noted instead of obeyed
// at once, so that a program half way through writing a board can finish
// the block in flight, say where it stopped and end in order.
//
// Implemented in platform/linux/interrupt.cpp (SIGINT, SIGTERM, SIGHUP) and
// platform/windows/interrupt.cpp (the console control handler: Ctrl-C,
// Ctrl-Break, the console closed, logoff, shutdown).
#pragma once

// From now on the requests above are only noted.  System calls under way
// when one arrives are resumed, not failed, so that a block being written
// is written whole; a sleep may end early.
void plat_interrupt_catch();

// The number of the signal that asked this program to end (the status to
// end with is 128 plus it), or 0 while none did.  Safe from any thread.
// Windows: 2 for Ctrl-C, 21 for Ctrl-Break, 1 for the console closed,
// logoff or shutdown.
int plat_interrupt_signal();

// Called by the program once it has ended in order, just before it exits:
// Windows holds back the end that a closed console forces until then.
void plat_interrupt_done();
