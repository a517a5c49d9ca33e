#!/usr/bin/env python3
# Listens on 127.0.0.1:PORT and treats every connection as BEHAVIOUR says:
#   greet:TEXT   sends TEXT followed by CR LF, then keeps the connection open
#   close        closes it at once (a Loader refusing another user)
#   silent       accepts and never sends anything
# Prints "ready" once it listens.
import socket
import sys
import threading

port, behaviour = int(sys.argv[1]), sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(8)
print("ready", flush=True)
held = []
while True:
    connection, _ = server.accept()
    if behaviour == "close":
        connection.close()
        continue
    if behaviour.startswith("greet:"):
        connection.sendall(behaviour[len("greet:"):].encode() + b"\r\n")
    held.append(connection)
