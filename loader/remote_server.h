// The Loader's remote-control server: build tools on the loopback address
// drive the Loader through it, in the commands of loader/remote_protocol.h.
#pragma once

class MyFrame;
class RemoteLoader;

// Listens on the first free port of the remote range (it logs when there is
// none, and serves nothing then) and serves the connections of this user
// from the window's event loop.  The frame's CallAfter gives the turns of
// connections with work left over; `loader` is what their commands work on.
// Both are used until delete_remote_server.
void start_remote_listen(MyFrame* frame, RemoteLoader* loader);
// Stops listening, as the window closes; the open connections are still
// served until delete_remote_server.
void close_remote_server();
// Closes the open connections too (the window's destructor).
void delete_remote_server();
