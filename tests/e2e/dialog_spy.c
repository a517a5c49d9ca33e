/* Preloaded into the Loader by the end-to-end tests: records the text of
 * every GTK message box it builds, one line each (line feeds as "\n",
 * backslashes doubled), in the file named by ZINTRA_E2E_DIALOG_LOG, then
 * builds the box as usual.  The box's caption is the X window title, which
 * the tests read from the display; the text is drawn only, so it is taken
 * here on its way in. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

typedef void* (*message_dialog_new_fn)(void* parent, int flags, int type, int buttons, const char* format, ...);

static void record(const char* text)
{
    const char* path = getenv("ZINTRA_E2E_DIALOG_LOG");
    if (path == NULL || *path == '\0') return;
    FILE* out = fopen(path, "a");
    if (out == NULL) return;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '\n') fputs("\\n", out);
        else if (*p == '\\') fputs("\\\\", out);
        else fputc(*p, out);
    }
    fputc('\n', out);
    fclose(out);
}

void* gtk_message_dialog_new(void* parent, int flags, int type, int buttons, const char* format, ...)
{
    static message_dialog_new_fn real = NULL;
    if (real == NULL) real = (message_dialog_new_fn)dlsym(RTLD_NEXT, "gtk_message_dialog_new");
    if (real == NULL) return NULL;
    if (format == NULL) {
        record("");
        return real(parent, flags, type, buttons, NULL);
    }
    va_list args;
    va_start(args, format);
    char* text = NULL;
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0) return real(parent, flags, type, buttons, "%s", "");
    record(text);
    void* dialog = real(parent, flags, type, buttons, "%s", text);
    free(text);
    return dialog;
}
