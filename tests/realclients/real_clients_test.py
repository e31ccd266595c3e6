"""Drives the example echo servers with Python's socket module, socat and nc.

Texts travel as their bytes followed by one zero byte; the servers answer each
text with the same bytes. Usage: real_clients_test.py ECHO_SERVER UDP_ECHO_SERVER
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import unittest

TIMEOUT_SECONDS = 5
ECHO_SERVER = UDP_ECHO_SERVER = ""


class ExampleServer:
    """Starts an example server on a free port and stops it with SIGINT."""

    def __init__(self, program):
        self.process = subprocess.Popen([program, "0"], stdout=subprocess.PIPE, text=True)
        first_line = self.process.stdout.readline()
        match = re.search(r"on port (\d+)", first_line)
        if not match:
            self.process.kill()
            raise RuntimeError(f"{program} printed {first_line!r}")
        self.port = int(match.group(1))

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            return self.process.communicate(timeout=TIMEOUT_SECONDS)[0]
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise


def receive_text(connection):
    """Reads one zero-terminated text, however the stream splits it."""
    data = b""
    while not data.endswith(b"\0"):
        chunk = connection.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def run_tool(command, payload):
    return subprocess.run(command, input=payload, capture_output=True,
                          timeout=TIMEOUT_SECONDS * 2, check=True).stdout


class TcpEchoServer(unittest.TestCase):
    def setUp(self):
        self.server = ExampleServer(ECHO_SERVER)

    def tearDown(self):
        output = self.server.stop()
        self.assertRegex(output, r"stopped after \d+ client")

    def test_python_socket_texts_one_after_another(self):
        with socket.create_connection(("127.0.0.1", self.server.port),
                                      timeout=TIMEOUT_SECONDS) as connection:
            for text in (b"hello", b"", "gr\u00fc\u00dfe".encode(), b"x" * 4000):
                connection.sendall(text + b"\0")
                self.assertEqual(receive_text(connection), text + b"\0")

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_socat(self):
        reply = run_tool(["socat", "-t", str(TIMEOUT_SECONDS), "-",
                          f"TCP:127.0.0.1:{self.server.port}"], b"from socat\0")
        self.assertEqual(reply, b"from socat\0")

    @unittest.skipUnless(shutil.which("nc"), "nc is not installed")
    def test_netcat(self):
        reply = run_tool(["nc", "-N", "-w", str(TIMEOUT_SECONDS), "127.0.0.1",
                          str(self.server.port)], b"from nc\0")
        self.assertEqual(reply, b"from nc\0")


class UdpEchoServer(unittest.TestCase):
    def setUp(self):
        self.server = ExampleServer(UDP_ECHO_SERVER)

    def tearDown(self):
        self.server.stop()

    def test_python_datagrams(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as node:
            node.settimeout(TIMEOUT_SECONDS)
            for text in (b"ping", b""):
                node.sendto(text + b"\0", ("127.0.0.1", self.server.port))
                reply, sender = node.recvfrom(4096)
                self.assertEqual(reply, text + b"\0")
                self.assertEqual(sender, ("127.0.0.1", self.server.port))

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_socat(self):
        reply = run_tool(["socat", "-T", "1", "-t", str(TIMEOUT_SECONDS), "-",
                          f"UDP:127.0.0.1:{self.server.port}"], b"datagram\0")
        self.assertEqual(reply, b"datagram\0")


if __name__ == "__main__":
    ECHO_SERVER, UDP_ECHO_SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
