/*
 * Resolves libdbus functions by name at run time and gathers them in one table of pointers. The
 * first call of dbus_calls runs load, which opens the library and has find fill one table entry
 * per name. The outcome, table or reason, stays in a function static that later calls only read,
 * so a failed load is not tried again.
 */
#include "platform/linux/dbus_library.h"

#include "platform/verbose_log.h"

#include <dlfcn.h>

namespace {

// The name the library is installed under (its soname), as the linker
// would have recorded it.
const char* const LIBRARY = "libdbus-1.so.3";

// Unless `ok` is set, `calls` may be partly filled and must not be handed out; `why` then holds
// the reason.
struct Loaded {
    DbusCalls calls{};
    bool ok = false;
    std::string why;
};

// `why` is written only while empty, so after several misses it names the first one.
template <typename Call>
bool find(void* library, const char* name, Call* call, std::string* why)
{
    *call = reinterpret_cast<Call>(dlsym(library, name));
    if (!*call && why->empty()) *why = std::string(LIBRARY) + " has no " + name + " (not the D-Bus library?)";
    return *call != nullptr;
}

Loaded load()
{
    Loaded loaded;
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's names out of other libraries' lookups.
    void* library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        loaded.why = std::string(LIBRARY) + " (the D-Bus library) cannot be loaded: " + (error ? error : "not found");
        verbose_log("%s\n", loaded.why.c_str());
        return loaded;
    }
    DbusCalls& c = loaded.calls;
    std::string& why = loaded.why;
    bool all = find(library, "dbus_error_init", &c.error_init, &why);
    // The lookup stands before `&& all` so that it runs even after an earlier miss.
    all = find(library, "dbus_error_free", &c.error_free, &why) && all;
    all = find(library, "dbus_connection_open_private", &c.connection_open_private, &why) && all;
    all = find(library, "dbus_bus_register", &c.bus_register, &why) && all;
    all = find(library, "dbus_connection_close", &c.connection_close, &why) && all;
    all = find(library, "dbus_connection_unref", &c.connection_unref, &why) && all;
    all = find(library, "dbus_connection_set_exit_on_disconnect", &c.connection_set_exit_on_disconnect, &why) && all;
    all = find(library, "dbus_bus_name_has_owner", &c.bus_name_has_owner, &why) && all;
    all = find(library, "dbus_connection_send_with_reply_and_block", &c.connection_send_with_reply_and_block, &why) &&
          all;
    all = find(library, "dbus_message_new_method_call", &c.message_new_method_call, &why) && all;
    all = find(library, "dbus_message_append_args", &c.message_append_args, &why) && all;
    all = find(library, "dbus_message_unref", &c.message_unref, &why) && all;
    all = find(library, "dbus_message_iter_init", &c.message_iter_init, &why) && all;
    all = find(library, "dbus_message_iter_init_append", &c.message_iter_init_append, &why) && all;
    all = find(library, "dbus_message_iter_get_arg_type", &c.message_iter_get_arg_type, &why) && all;
    all = find(library, "dbus_message_iter_recurse", &c.message_iter_recurse, &why) && all;
    all = find(library, "dbus_message_iter_open_container", &c.message_iter_open_container, &why) && all;
    all = find(library, "dbus_message_iter_close_container", &c.message_iter_close_container, &why) && all;
    if (!all) {
        verbose_log("%s\n", why.c_str());
        dlclose(library);
        return loaded;
    }
    // The handle stays open on this path: closing it could unmap the code the table points to.
    loaded.ok = true;
    return loaded;
}

}  // namespace

const DbusCalls* dbus_calls(std::string* why)
{
    // Loaded by the first caller; others wait for it.
    static const Loaded loaded = load();
    if (!loaded.ok) {
        // `why` may be null, and is left untouched on success.
        if (why) *why = loaded.why;
        return nullptr;
    }
    return &loaded.calls;
}
