// The Loader's side of the remote-control protocol: what the commands read
// and ask for, over the Loader's own state.
#include "loader/current_file.h"
#include "loader/loader_state.h"
#include "loader/remote_protocol.h"

namespace {

// Answers every protocol query straight from the Loader's globals and passes each request on to
// the function the rest of the Loader uses. It keeps no copy of its own, so an answer read after a
// nested event loop already shows what the poll or another connection changed meanwhile.
class LoaderState : public RemoteLoader {
public:
    const std::string& file_directory() override { return current_directory; }
    const std::string& file_name() override { return current_file_name; }
    bool file_readable() override { return ::file_readable != 0; }

    void load_file(const std::string& directory, const std::string& name) override
    {
        // Both globals go in before the load, since load_current_file takes no arguments and the
        // poll timer compares against the same pair.
        current_file_name = name;
        current_directory = directory;
        load_current_file();
    }

    bool automatic_mode() override { return auto_mode; }
    void set_automatic_mode(bool on) override { auto_mode = on; }

    bool board_connected() override { return connected_device != nullptr; }
    uint32_t boards_arrived() override { return online_count; }
    uint32_t boards_left() override { return offline_count; }
    int32_t code_size() override { return current_code_size(); }

    int operation_state() override { return ::operation_state; }
    void start_program() override { start_operation(OPERATION_PROGRAM); }
    void refresh_commands() override { ::refresh_commands(); }
};

LoaderState loader_state;

}  // namespace

RemoteLoader* remote_loader()
{
    return &loader_state;
}
