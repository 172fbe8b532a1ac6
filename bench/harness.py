"""Shared pieces of bench/pipeline and bench/soak: building the candidates,
a private mosquitto, the candidate processes and their /proc figures, and
one run of the load generator against one candidate."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The reference programs live beside the project folder.
DEFAULT_PEERS = os.path.normpath(os.path.join(REPO, "..", "shared", "peers"))
# glibc's malloc thresholds fixed, as the reference programs are measured.
FIXED_MALLOC = ("glibc.malloc.trim_threshold=268435456:"
                "glibc.malloc.mmap_threshold=33554432")
KIB = 1024
MIB = 1024 * 1024
# The reference programs whose records are the frames unchanged: the load
# reads their records' ids as frames.
RELAYS = ("relay", "floor")
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def build(build_dir, peers_dir, want_recorder, use_built=False,
          want_peers=True):
    """Configures (once) and builds the load generator and dv-record, and
    the reference programs. Returns the paths; dv-record is None when it
    does not build (the others are still measured). With use_built, takes
    what build_dir already holds."""
    if use_built:
        exe = os.path.join(build_dir, "cmd", "dv-record", "dv-record")
        paths = {"loadgen": os.path.join(build_dir, "bench", "bench_loadgen"),
                 "dv-record": exe if os.path.exists(exe) else None}
    else:
        paths = _build_project(build_dir, want_recorder)
    out = os.path.join(build_dir, "peers")
    if want_peers:
        subprocess.run(["make", "-s", "-f",
                        os.path.join(peers_dir, "Makefile"), "OUT=" + out],
                       check=True, stdout=subprocess.DEVNULL)
    paths["relay"] = os.path.join(out, "relay")
    paths["floor"] = os.path.join(out, "floor")
    paths["peer_recorder"] = os.path.join(peers_dir, "peer_recorder.py")
    paths["peers_out"] = out
    return paths


def _build_project(build_dir, want_recorder):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target",
                    "bench_loadgen"], check=True, stdout=subprocess.DEVNULL)
    paths = {"loadgen": os.path.join(build_dir, "bench", "bench_loadgen"),
             "dv-record": None}
    if want_recorder:
        r = subprocess.run(["cmake", "--build", build_dir, "--target",
                            "dv-record"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        exe = os.path.join(build_dir, "cmd", "dv-record", "dv-record")
        if r.returncode == 0 and os.path.exists(exe):
            paths["dv-record"] = exe
        else:
            log("dv-record does not build; measuring the others only:\n" +
                r.stdout[-2000:])
    return paths


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def mosquitto_binary():
    return (os.environ.get("MOSQUITTO") or shutil.which("mosquitto") or
            "/usr/sbin/mosquitto")


def context_switches(pid):
    """Voluntary and involuntary context switches of pid's live threads."""
    n = 0
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "status")) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("voluntary_ctxt_switches",
                               "nonvoluntary_ctxt_switches"):
                        n += int(value)
        except OSError:
            pass
    return n


def thread_cpu_ns(pid):
    """CPU ns of each live thread of pid, from its schedstat."""
    threads = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "schedstat")) as f:
                threads[tid] = int(f.read().split()[0])
        except OSError:
            pass
    return threads


class Broker:
    """A private mosquitto on a free loopback port, stopped by its PID.
    malloc "fixed" runs it with glibc's malloc thresholds fixed; "stock"
    (as deployed) leaves them to glibc."""

    def __init__(self, prefix, malloc="stock"):
        self.dir = tempfile.mkdtemp(prefix="drivlet-bench-")
        self.prefix = prefix
        self.env = dict(os.environ)
        self.env.pop("GLIBC_TUNABLES", None)
        if malloc == "fixed":
            self.env["GLIBC_TUNABLES"] = FIXED_MALLOC
        self.port = None
        self.proc = None

    def start(self, port=None):
        for _ in range(5):
            self.port = port or free_port()
            conf = os.path.join(self.dir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\n"
                        "persistence false\nlog_dest none\n" % self.port)
            self.proc = subprocess.Popen(
                self.prefix + [mosquitto_binary(), "-c", conf], env=self.env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_port(self.port, time.monotonic() + START_TIMEOUT):
                return
            self.stop()
            if port:
                break
        raise RuntimeError("mosquitto did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def sample(self):
        """(CPU ns of all its threads, minor page faults) so far."""
        ns = sum(thread_cpu_ns(self.proc.pid).values())
        with open("/proc/%d/stat" % self.proc.pid) as f:
            minflt = int(f.read().rsplit(")", 1)[1].split()[7])
        return ns, minflt

    def pause(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def candidate_command(name, paths, port, topics, client_id):
    """The command line and environment of one candidate."""
    env = dict(os.environ)
    args = ["-mqtt-broker", "tcp://127.0.0.1:%d" % port,
            "-mqtt-client-id", client_id,
            "-mqtt-topic-frame", topics["frame"],
            "-mqtt-topic-steering", topics["steering"],
            "-mqtt-topic-switch-record", topics["switch"],
            "-mqtt-topic-records", topics["records"]]
    for k in ("MQTT_BROKER", "MQTT_USERNAME", "MQTT_PASSWORD", "GLIBC_TUNABLES",
              "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    if name in RELAYS:
        return [paths[name]] + args, env
    if name == "peer_recorder.py":
        env["GLIBC_TUNABLES"] = FIXED_MALLOC
        env["EVENTS_PB2_DIR"] = paths["peers_out"]
        return ["/usr/bin/python3", paths["peer_recorder"]] + args, env
    if name == "dv-record":
        return [paths["dv-record"]] + args, env
    if name == "dv-record/fixed-malloc":
        env["GLIBC_TUNABLES"] = FIXED_MALLOC
        return [paths["dv-record"]] + args, env
    if name == "dv-record/before":  # another build, for before and after
        return [paths["before"]] + args, env
    raise ValueError(name)


class Candidate:
    """One candidate process and what /proc says about it."""

    def __init__(self, argv, env, log_path):
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def cpu(self):
        """(ns of CPU per live thread, user+sys clock ticks of the process).
        The per-thread figures are exact; the ticks also count threads that
        have ended."""
        threads = thread_cpu_ns(self.pid)
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return threads, int(fields[11]) + int(fields[12])

    def status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        status = self.proc.poll()
        if status is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                status = "hung at stop (killed)"
                self.proc.wait()
        self.log.close()
        return status


def cpu_seconds(before, after):
    """CPU seconds between two Candidate.cpu() samples: the exact per-thread
    sum when the same threads lived throughout, else the tick count."""
    t0, k0 = before
    t1, k1 = after
    if set(t0) == set(t1):
        return sum(t1[t] - t0[t] for t in t1) / 1e9, True
    return (k1 - k0) / os.sysconf("SC_CLK_TCK"), False


def run_load(paths, prefix, port, topics, candidate, load_args,
             during=None, log_path=None, broker=None):
    """Runs the load generator against a running candidate. during(t0), if
    given, runs after the go (t0: time.monotonic() then) and may act on the
    broker. Returns the summary, the CPU seconds and context switches of
    the measured part, and with broker given its CPU seconds and page
    faults in that part."""
    argv = prefix + [paths["loadgen"], "-port=%d" % port,
                     "-frame-topic=" + topics["frame"],
                     "-steering-topic=" + topics["steering"],
                     "-switch-topic=" + topics["switch"],
                     "-records-topic=" + topics["records"]] + load_args
    errf = open(log_path, "wb") if log_path else subprocess.DEVNULL
    gen = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=errf, text=True)
    try:
        line = gen.stdout.readline()
        if line.strip() != "ready":
            gen.wait(STOP_TIMEOUT)
            raise RuntimeError("load generator failed: " + line.strip())
        before = candidate.cpu()
        switches_before = context_switches(candidate.pid)
        broker_before = broker.sample() if broker else None
        t0 = time.monotonic()
        gen.stdin.write("go\n")
        gen.stdin.flush()
        if during:
            during(t0)
        line = gen.stdout.readline()
        after = candidate.cpu() if candidate.alive() else None
        switches = (context_switches(candidate.pid) - switches_before
                    if after else None)
        broker_after = broker.sample() if broker else None
        gen.wait(STOP_TIMEOUT)
    finally:
        if gen.poll() is None:
            gen.kill()
            gen.wait()
        if log_path:
            errf.close()
    summary = json.loads(line)
    if after:
        summary["cpu_s"], summary["cpu_exact"] = cpu_seconds(before, after)
    else:
        summary["cpu_s"], summary["cpu_exact"] = None, False
    summary["ctx_switches"] = switches
    if broker:
        summary["broker_cpu_s"] = (broker_after[0] - broker_before[0]) / 1e9
        summary["broker_faults"] = broker_after[1] - broker_before[1]
    return summary
