// The D-Bus client library, loaded when a disk is to be released rather
// than at every start: linked, libdbus brings libsystemd, libgcrypt, three
// compressors and more, mapped and relocated at the start of every program,
// most of which never release a disk.  Loaded once and kept for the rest of
// the process (the library registers process-wide state of its own).
#pragma once

#include <dbus/dbus.h>

#include <string>

// The calls of libdbus that the disk seam makes, named as in the library.
struct DbusCalls {
    decltype(&dbus_error_init) error_init;
    decltype(&dbus_error_free) error_free;
    decltype(&dbus_connection_open_private) connection_open_private;
    decltype(&dbus_bus_register) bus_register;
    decltype(&dbus_connection_close) connection_close;
    decltype(&dbus_connection_unref) connection_unref;
    decltype(&dbus_connection_set_exit_on_disconnect) connection_set_exit_on_disconnect;
    decltype(&dbus_bus_name_has_owner) bus_name_has_owner;
    decltype(&dbus_connection_send_with_reply_and_block) connection_send_with_reply_and_block;
    decltype(&dbus_message_new_method_call) message_new_method_call;
    decltype(&dbus_message_append_args) message_append_args;
    decltype(&dbus_message_unref) message_unref;
    decltype(&dbus_message_iter_init) message_iter_init;
    decltype(&dbus_message_iter_init_append) message_iter_init_append;
    decltype(&dbus_message_iter_get_arg_type) message_iter_get_arg_type;
    decltype(&dbus_message_iter_recurse) message_iter_recurse;
    decltype(&dbus_message_iter_open_container) message_iter_open_container;
    decltype(&dbus_message_iter_close_container) message_iter_close_container;
};

// The library's calls, loaded at the first call; nullptr when the library
// cannot be loaded or lacks one of them, with `why` saying which (the same
// answer at every later call).
const DbusCalls* dbus_calls(std::string* why);
