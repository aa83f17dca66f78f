"""The benchmarks' HTTP origin: serves a directory on a free loopback port (written to a
file once listening), HTTP/1.1 with keep-alive so an idle client keeps its connection,
one thread per connection, no request log."""

import functools
import http.server
import sys
from pathlib import Path


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass


def main():
    directory, port_file = sys.argv[1], Path(sys.argv[2])
    handler = functools.partial(QuietHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    port_file.write_text(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
