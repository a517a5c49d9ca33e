/*
 * Formats a message into a stack buffer, or into a string when it is too long, and hands it to the
 * current sink.
 */
#include "platform/verbose_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

static verbose_log_sink current_sink = nullptr;

verbose_log_sink verbose_log_set_sink(verbose_log_sink sink)
{
    verbose_log_sink previous = current_sink;
    current_sink = sink;
    return previous;
}

void verbose_log(const char* format, ...)
{
    if (!current_sink) return;
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    // The count leaves out the terminating zero: 511 characters fit, 512 take the second pass.
    if (static_cast<size_t>(needed) < sizeof small) {
        va_end(again);
        current_sink(small);
        return;
    }
    // Rare: long paths in file messages.  Format again into a buffer that fits.
    std::string big(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, again);
    va_end(again);
    big.resize(static_cast<size_t>(needed));
    current_sink(big.c_str());
}
