/*
 * Records the first SIGINT, SIGTERM or SIGHUP in a lock-free atomic that callers read back; the
 * handler does nothing beyond one compare-exchange.
 */
#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free flag");

void note_signal(int number)
{
    int none = 0;
    caught.compare_exchange_strong(none, number);  // the first request names the status
}

}  // namespace

void plat_interrupt_catch()
{
    struct sigaction action = {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes resume by themselves, but poll still returns EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

int plat_interrupt_signal()
{
    return caught.load();
}

void plat_interrupt_done() {}
