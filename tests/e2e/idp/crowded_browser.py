"""A browser whose callback port another local process crowds first.

    crowded_browser.py COUNT COMMAND... URL

Before it runs COMMAND (a browser taking the authorization URL as its last
argument), it opens COUNT connections to the callback port that the URL's
redirect_uri names and keeps them open without sending a byte until the
browser has finished."""

import socket
import subprocess
import sys
import urllib.parse


def main():
    count, command = int(sys.argv[1]), sys.argv[2:]
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(command[-1]).query)
    port = urllib.parse.urlsplit(query["redirect_uri"][0]).port
    idle = []
    try:
        for _ in range(count):
            idle.append(socket.create_connection(("127.0.0.1", port),
                                                 timeout=60))
        return subprocess.call(command)
    finally:
        for s in idle:
            s.close()


if __name__ == "__main__":
    sys.exit(main())
