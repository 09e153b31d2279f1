"""Carries one TCP connection of the emulated board to a port on this
machine's loopback: QEMU starts it per connection (guestfwd=...-cmd:) with the
guest's stream on standard input and output."""

import os
import socket
import sys
import threading


def main():
    peer = socket.create_connection(("127.0.0.1", int(sys.argv[1])))

    def upstream():
        while True:
            data = os.read(0, 65536)
            if not data:
                break
            peer.sendall(data)
        peer.shutdown(socket.SHUT_WR)

    threading.Thread(target=upstream, daemon=True).start()
    while True:
        data = peer.recv(65536)
        if not data:
            break
        os.write(1, data)


if __name__ == "__main__":
    main()
