/*
 * Runs a private D-Bus daemon in a temporary directory and plays the UDisks2 service on it, so
 * that tests can watch unmounting without real disks. The constructor starts the daemon and sets
 * the address; serve() then connects, claims the service name and starts a thread that dispatches
 * messages. Each message passes through on_message to handle(), which answers from the block
 * table. The test's calls and the thread share that table, the refusal count, the call list and
 * the stop flag, all under one mutex.
 */
#include "fake_udisks.h"

#include <dbus/dbus.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace {

// A block's object path is this prefix plus its name: a path ending in "block_devices/sdb1" is
// looked up as "sdb1".
const char* const PREFIX = "/org/freedesktop/UDisks2/block_devices/";

DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* self);

}  // namespace

// Each failure returns early without setting address_, and the destructor cleans up whatever was
// created by then.
FakeUdisks::FakeUdisks()
{
    char pattern[] = "/tmp/zintra-bus-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    std::string socket = dir_ + "/system_bus_socket";
    // The stream is a temporary, closed at the end of this statement, so the configuration is on
    // disk before the daemon starts.
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";

    // The daemon must not run under the test's device preload.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UMOCKDEV_", 9) != 0) env.push_back(*e);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must not change or go away before the
    // spawn.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // The daemon prints its address on fd 3 once it accepts connections;
    // the socket file alone appears before that.
    int ready[2];
    // Close-on-exec keeps both original ends out of the daemon, which gets just the copy on fd 3.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    std::string config = "--config-file=" + dir_ + "/bus.conf";
    char program[] = "/usr/bin/dbus-daemon";
    char nofork[] = "--nofork";
    char nopid[] = "--nopidfile";
    char print[] = "--print-address=3";
    char* argv[] = {program, &config[0], nofork, nopid, print, nullptr};
    int spawned = posix_spawn(&bus_pid_, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the write end still open here, a daemon that dies early would not show as end of file,
    // and the loop below would wait out its timeout.
    close(ready[1]);
    if (spawned != 0) {
        // Keeps the destructor from signalling a process that was never started.
        bus_pid_ = -1;
        close(ready[0]);
        return;
    }
    std::string line;
    char c;
    // The 10 seconds apply to each byte, not to the whole line.
    pollfd p = {ready[0], POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    close(ready[0]);
    // The printed line serves only as the sign of readiness; the address is built from the known
    // socket path.
    if (!line.empty()) address_ = "unix:path=" + socket;
}

FakeUdisks::~FakeUdisks()
{
    {
        // The lock is released before the join: run() needs it to see stop_, so joining while
        // holding it would never end.
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (connection_) {
        // libdbus requires a private connection to be closed before its last reference is dropped.
        dbus_connection_close(static_cast<DBusConnection*>(connection_));
        dbus_connection_unref(static_cast<DBusConnection*>(connection_));
    }
    if (bus_pid_ > 0) {
        kill(bus_pid_, SIGTERM);
        // Waits until the daemon has gone before its files are removed.
        waitpid(bus_pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        unlink((dir_ + "/system_bus_socket").c_str());
        unlink((dir_ + "/bus.conf").c_str());
        rmdir(dir_.c_str());
    }
}

void FakeUdisks::add_block(const std::string& name, bool filesystem, bool mounted)
{
    std::lock_guard<std::mutex> guard(lock_);
    blocks_[name] = {filesystem, mounted};
}

// Sets the count rather than adding to it. After refuse_unmounts(2), two unmounts of mounted
// filesystems fail as busy and the third succeeds.
void FakeUdisks::refuse_unmounts(int count)
{
    std::lock_guard<std::mutex> guard(lock_);
    refusals_ = count;
}

// Returns a copy, so the caller can go through it while the thread records more. Refused calls are
// included.
std::vector<std::string> FakeUdisks::unmount_calls()
{
    std::lock_guard<std::mutex> guard(lock_);
    return unmounts_;
}

bool FakeUdisks::mounted(const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    return blocks_[name].mounted;
}

bool FakeUdisks::serve()
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address_.c_str(), &error);
    // A connection opened by address must register before it can request a name. Without queueing,
    // a name already taken fails at once.
    if (!connection || !dbus_bus_register(connection, &error) ||
        dbus_bus_request_name(connection, "org.freedesktop.UDisks2", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&error);
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        return false;
    }
    // The filter and connection_ must be in place before the thread starts, since run() uses both.
    dbus_connection_add_filter(connection, on_message, this, nullptr);
    connection_ = connection;
    thread_ = std::thread([this] { run(); });
    return true;
}

void FakeUdisks::run()
{
    DBusConnection* connection = static_cast<DBusConnection*>(connection_);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) return;
        }
        // Waits at most 50 ms, so a stop request is noticed soon. The lock must not be held here,
        // because handle() takes it on this same thread.
        dbus_connection_read_write_dispatch(connection, 50);
    }
}

// Any non-null result means the message was answered; self merely serves as that mark. Null leaves
// the message to libdbus.
void* FakeUdisks::handle(void* connection_pointer, void* message_pointer, void* self_pointer)
{
    auto* connection = static_cast<DBusConnection*>(connection_pointer);
    auto* message = static_cast<DBusMessage*>(message_pointer);
    auto* self = static_cast<FakeUdisks*>(self_pointer);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return nullptr;
    const char* path = dbus_message_get_path(message);
    if (!path || std::strncmp(path, PREFIX, std::strlen(PREFIX)) != 0) return nullptr;
    std::string name = path + std::strlen(PREFIX);

    DBusMessage* reply = nullptr;
    std::lock_guard<std::mutex> guard(self->lock_);
    auto block = self->blocks_.find(name);
    if (block == self->blocks_.end()) {
        reply = dbus_message_new_error(message, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
    } else if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
        const char* interface = nullptr;
        const char* property = nullptr;
        // Missing or mistyped arguments leave a pointer null, which the test below turns into an
        // error reply.
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                              DBUS_TYPE_INVALID);
        if (!block->second.filesystem || !interface ||
            std::strcmp(interface, "org.freedesktop.UDisks2.Filesystem") != 0 || !property ||
            std::strcmp(property, "MountPoints") != 0) {
            reply = dbus_message_new_error(message, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
        } else {
            reply = dbus_message_new_method_return(message);
            DBusMessageIter args, variant, points, point;
            dbus_message_iter_init_append(reply, &args);
            dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "aay", &variant);
            // The value is an array of byte arrays inside a variant. Containers are closed in
            // reverse order, and an unmounted filesystem yields an empty outer array.
            dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "ay", &points);
            if (block->second.mounted) {
                static const char mount_point[] = "/media/user/ZINTRA";
                const char* bytes = mount_point;
                dbus_message_iter_open_container(&points, DBUS_TYPE_ARRAY, "y", &point);
                // sizeof counts the terminating zero, so 19 bytes go out for the 18 characters of
                // the path.
                dbus_message_iter_append_fixed_array(&point, DBUS_TYPE_BYTE, &bytes, sizeof mount_point);
                dbus_message_iter_close_container(&points, &point);
            }
            dbus_message_iter_close_container(&variant, &points);
            dbus_message_iter_close_container(&args, &variant);
        }
    } else if (dbus_message_is_method_call(message, "org.freedesktop.UDisks2.Filesystem", "Unmount")) {
        // Recorded before the outcome is decided, so failed attempts count too.
        self->unmounts_.push_back(name);
        // Tested before the refusals, so a call on something not mounted uses none of them up.
        if (!block->second.filesystem || !block->second.mounted) {
            reply = dbus_message_new_error(message, "org.freedesktop.UDisks2.Error.NotMounted", "not mounted");
        } else if (self->refusals_ > 0) {
            --self->refusals_;
            reply = dbus_message_new_error(message, "org.freedesktop.UDisks2.Error.DeviceBusy", "target is busy");
        } else {
            block->second.mounted = false;
            reply = dbus_message_new_method_return(message);
        }
    } else {
        return nullptr;
    }
    dbus_connection_send(connection, reply, nullptr);
    // The connection keeps its own reference to the queued reply, so this one can be dropped.
    dbus_message_unref(reply);
    return self;
}

namespace {

DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* self)
{
    return FakeUdisks::handle(connection, message, self) ? DBUS_HANDLER_RESULT_HANDLED
                                                         : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace
