// A private system bus (dbus-daemon) with a stand-in for udisks2 that knows
// some block devices, whether they are mounted, and answers Unmount.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class FakeUdisks {
public:
    // Starts the bus; `ok()` tells whether it came up.  The service is not on
    // the bus until `serve()`.
    FakeUdisks();
    ~FakeUdisks();
    bool ok() const { return bus_pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

    // Kernel name -> mounted.  Names not listed are unknown objects; names
    // listed with `filesystem` false have no filesystem (a whole disk).
    void add_block(const std::string& name, bool filesystem, bool mounted);
    void refuse_unmounts(int count);
    bool serve();

    std::vector<std::string> unmount_calls();
    bool mounted(const std::string& name);

    // The bus callback; answers the calls meant for udisks2.
    static void* handle(void* connection, void* message, void* self);

private:
    struct Block {
        bool filesystem;
        bool mounted;
    };
    void run();

    std::string dir_, address_;
    pid_t bus_pid_ = -1;
    std::thread thread_;
    bool stop_ = false;
    std::mutex lock_;
    std::map<std::string, Block> blocks_;
    std::vector<std::string> unmounts_;
    int refusals_ = 0;
    void* connection_ = nullptr;
};
