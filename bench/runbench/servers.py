"""The server processes a measurement starts: ours, the echo servers, Mosquitto."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .common import free_port, prog


class Server:
    """A server process that prints READY once it listens."""

    def __init__(self, argv, ready="READY", env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith(ready):
                return
        self.stop()
        raise RuntimeError("server did not start: %s" % " ".join(argv))

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_listening(port, proc, what):
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            if time.time() > deadline or proc.poll() is not None:
                proc.kill()
                raise RuntimeError("%s did not start" % what)
            time.sleep(0.05)


def mosquitto_binary():
    return shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)


class Mosquitto:
    """Debian's broker on a loopback port of its own, TCP_NODELAY on its
    sockets; with an echo program, the client that returns every req/N
    publish on rep/N (the two-hop layout)."""

    def __init__(self, echo_prog=None):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="zq-mosquitto-")
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_dest none\nmax_queued_messages 100000\nset_tcp_nodelay true\n" % self.port)
        self.broker = subprocess.Popen([mosquitto_binary(), "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.broker, "mosquitto")
        self.echo = Server([echo_prog, "--port", str(self.port)]) if echo_prog else None

    @property
    def pid(self):
        return self.broker.pid

    def stop(self):
        if self.echo:
            self.echo.stop()
        self.broker.terminate()
        self.broker.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_json(argv, timeout, whole=False, env=None):
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                         env=env)
    if out.returncode != 0:
        raise RuntimeError("failed (%d): %s\n%s" % (out.returncode, " ".join(argv), out.stderr[-2000:]))
    return json.loads(out.stdout) if whole else json.loads(out.stdout.strip().splitlines()[-1])


# ---- control round trips ---------------------------------------------------

def start_server(kind, build, port, users):
    if kind == "ours":
        return Server([prog(build, "host"), "--port", str(port), "--users", str(users), "--lowdelay", "1"])
    if kind == "ours_glib":
        # Qt's default dispatcher, the one a host application embedding the library has.
        return Server([prog(build, "host"), "--port", str(port), "--users", str(users), "--lowdelay", "1",
                       "--dispatcher", "glib"])
    if kind == "ours_nagle":
        return Server([prog(build, "host"), "--port", str(port), "--users", str(users), "--lowdelay", "0"])
    if kind == "qt":
        return Server([prog(build, "qtecho"), "--port", str(port), "--lowdelay", "1"])
    if kind == "epoll":
        return Server([prog(build, "epollecho"), "--port", str(port)])
    raise ValueError(kind)


def load_argv(build, key, port, clients, window, seconds):
    argv = [prog(build, "load"), "--port", str(port), "--clients", str(clients), "--window", str(window),
            "--seconds", str(seconds), "--warmup", "0.3"]
    if key.startswith("mqtt"):
        argv += ["--proto", "mqtt", "--hops", "2" if key == "mqtt2" else "1"]
    else:
        argv += ["--proto", "frame"]
        if key.startswith("ours") or key.startswith("rev:"):
            argv.append("--heartbeat")
    return argv
