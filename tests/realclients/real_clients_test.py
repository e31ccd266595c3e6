"""Drives the example programs with Python's socket module, socat and nc.

Texts travel as their bytes followed by one zero byte; the echo servers answer
each text with the same bytes. The file mover sends and receives files byte for
byte. Usage: real_clients_test.py ECHO_SERVER UDP_ECHO_SERVER FILE_SEND
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TIMEOUT_SECONDS = 5
ECHO_SERVER = UDP_ECHO_SERVER = FILE_SEND = ""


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


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipUnless(shutil.which("socat"), "socat is not installed")
class FileSend(unittest.TestCase):
    """3 MB of random bytes (zeros among them) each way between socat and file_send."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.folder.name, "source")
        self.copy = os.path.join(self.folder.name, "copy")
        with open(self.source, "wb") as source:
            source.write(os.urandom(3 * 1024 * 1024 + 17))

    def tearDown(self):
        self.folder.cleanup()

    def assert_copied(self, report):
        with open(self.source, "rb") as source, open(self.copy, "rb") as copy:
            self.assertTrue(source.read() == copy.read(), "the copy differs")
        self.assertIn(f"{os.path.getsize(self.source)} bytes", report)

    def test_receive_from_socat(self):
        receiver = subprocess.Popen([FILE_SEND, "receive", "0", self.copy],
                                    stdout=subprocess.PIPE, text=True)
        port = re.search(r"on port (\d+)", receiver.stdout.readline()).group(1)
        run_tool(["socat", "-u", f"FILE:{self.source}", f"TCP:127.0.0.1:{port}"], b"")
        report = receiver.communicate(timeout=TIMEOUT_SECONDS)[0]
        self.assertEqual(receiver.returncode, 0)
        self.assert_copied(report)

    def test_send_to_socat(self):
        port = free_port()
        listener = subprocess.Popen(["socat", "-u", f"TCP-LISTEN:{port},reuseaddr",
                                     f"CREATE:{self.copy}"])
        try:
            for _ in range(50):  # until socat listens
                sender = subprocess.run([FILE_SEND, "send", "127.0.0.1", str(port), self.source],
                                        capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
                if sender.returncode == 0:
                    break
                time.sleep(0.1)
            self.assertEqual(sender.returncode, 0, sender.stderr)
            self.assertEqual(listener.wait(timeout=TIMEOUT_SECONDS), 0)
        finally:
            listener.kill()
            listener.wait()
        self.assert_copied(sender.stdout)


if __name__ == "__main__":
    ECHO_SERVER, UDP_ECHO_SERVER, FILE_SEND = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
