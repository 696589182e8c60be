"""The fleet bench's driver (run it through bench/fleet/run, which puts it in
a network namespace of its own). See bench/fleet/run for what it does."""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RABBITMQ_BIN = "/usr/lib/rabbitmq/bin"
FIRST_BOX_ID = 100001
AMQP_PORT = 5690  # node k of a cluster: 5690 + k; the load balancer: 5680
BALANCER_PORT = 5680
CLOUD_PORT = 8690


def log(text):
    print(time.strftime("%H:%M:%S ") + text, file=sys.stderr, flush=True)


def wait_until(condition, seconds, step=0.5):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def cpu_seconds(pid, children=False):
    """User plus system time of one process, in seconds; with children, also
    that of the commands it ran and waited for (a box's USB listings)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        if children:
            ticks += int(fields[13]) + int(fields[14])
        return ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def threads(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Node:
    """One RabbitMQ node of the Debian package, run from files of its own in
    the bench's directory (nothing of the machine's broker reaches it), as a
    child of this process so that it can be killed by its pid."""

    def __init__(self, root, name, port, dist_port, tcp_buffer=None, backlog=None):
        self.name = name
        self.full = f"{name}@localhost"
        self.port = port
        self.dir = os.path.join(root, name)
        self.env = dict(os.environ, HOME=root, RABBITMQ_CONF_ENV_FILE=os.path.join(self.dir, "rabbitmq-env.conf"),
                        RUNNING_UNDER_SYSTEMD="1", LANG="C.UTF-8")
        self.env["PATH"] = RABBITMQ_BIN + ":/usr/sbin:/usr/bin:/sbin:/bin"
        self.process = None
        os.makedirs(os.path.join(self.dir, "conf.d"), exist_ok=True)
        with open(os.path.join(self.dir, "rabbitmq-env.conf"), "w") as f:
            f.write(f"NODENAME={self.full}\nUSE_LONGNAME=false\nDIST_PORT={dist_port}\n"
                    f"CONFIG_FILE={self.dir}/rabbitmq.conf\nCONFIG_FILES={self.dir}/conf.d\n"
                    f"ADVANCED_CONFIG_FILE={self.dir}/advanced.config\n"
                    f"ENABLED_PLUGINS_FILE={self.dir}/enabled_plugins\nMNESIA_BASE={self.dir}/mnesia\n"
                    f"LOG_BASE={self.dir}/log\nPID_FILE={self.dir}/pid\n")
        with open(os.path.join(self.dir, "rabbitmq.conf"), "w") as f:
            # The listener keeps RabbitMQ's default backlog (128): the bench
            # shows what it does to a reconnecting fleet.
            f.write(f"listeners.tcp.1 = 127.0.0.1:{port}\nloopback_users.guest = false\n"
                    "log.file.level = warning\nlog.console = false\ndisk_free_limit.absolute = 50MB\n"
                    "vm_memory_high_watermark.absolute = 4GiB\n")
            if tcp_buffer:
                f.write(f"tcp_listen_options.sndbuf = {tcp_buffer}\ntcp_listen_options.recbuf = {tcp_buffer}\n")
            if backlog:
                f.write(f"tcp_listen_options.backlog = {backlog}\n")
        with open(os.path.join(self.dir, "enabled_plugins"), "w") as f:
            f.write("[].\n")

    def start(self):
        out = open(os.path.join(self.dir, "server.out"), "a")
        self.process = subprocess.Popen([RABBITMQ_BIN + "/rabbitmq-server"], env=self.env, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)

    def ctl(self, *args, tool="rabbitmqctl", timeout=600):
        result = subprocess.run([RABBITMQ_BIN + "/" + tool, "-n", self.full, "-q", *args], env=self.env,
                                capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"{tool} {' '.join(args)} on {self.full}: {result.stderr.strip()}")
        return result.stdout

    def await_app(self, seconds=300):
        """Waits until the app runs; await_startup fails at once while the
        VM has not registered with epmd yet, so it is asked again."""
        deadline = time.time() + seconds
        while True:
            try:
                self.ctl("await_startup", "--timeout", str(max(1, int(deadline - time.time()))),
                         timeout=seconds + 30)
                return
            except RuntimeError:
                if time.time() > deadline or (self.process and self.process.poll() is not None):
                    raise
                time.sleep(1)

    def vm_pid(self):
        """The pid of the node's Erlang VM: the child started (the server
        script execs the VM when run as under systemd)."""
        return self.process.pid if self.process and self.process.poll() is None else None

    def kill(self):
        pid = self.vm_pid()
        if pid is None:
            return
        os.kill(pid, signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.vm_pid() is None:
            return
        try:
            self.ctl("stop", timeout=60)
        except (RuntimeError, subprocess.TimeoutExpired):
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()

    def figures(self):
        """Memory (bytes), Erlang processes and the VM's CPU seconds."""
        # Collected first, so that garbage not yet collected does not pass
        # for the fleet's memory.
        out = self.ctl("eval", "[erlang:garbage_collect(P) || P <- erlang:processes()], "
                               "{erlang:memory(total), erlang:system_info(process_count)}.")
        memory, processes = (int(x) for x in re.findall(r"\d+", out)[:2])
        return memory, processes, cpu_seconds(self.vm_pid())

    def channels_created(self):
        """The node's count of channels opened since it started (the churn
        counter behind the management UI's channel_created rate)."""
        out = self.ctl("eval", "element(4, hd(ets:tab2list(connection_churn_metrics))).")
        return int(out.strip())

    def rows(self, *args):
        return [line.split("\t") for line in self.ctl(*args, "--no-table-headers").splitlines() if line]


class Fleet:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="tavix-fleet-", dir=args.workdir)
        os.chmod(self.root, 0o755)
        self.tavix = os.path.join(args.build, "tavix")
        self.devcloud = os.path.join(args.build, "tools/devcloud/devcloud")
        self.probe_bin = os.path.join(args.build, "bench/fleet_probe")
        for path in (self.tavix, self.devcloud, self.probe_bin):
            if not os.access(path, os.X_OK):
                sys.exit(f"fleet: {path} is missing: build first (cmake --build --preset default)")
        self.children = []
        self.boxes = {}  # queue name -> Popen
        self.nodes = []
        self.balancer = None
        self.results = {}

    # -- set-up --------------------------------------------------------------

    def start_children(self):
        epmd = subprocess.Popen(["epmd", "-address", "127.0.0.1"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.children.append(epmd)
        os.makedirs(os.path.join(self.root, "cloud"))
        cloud = subprocess.Popen([self.devcloud, "serve", "--port", str(CLOUD_PORT), "--state",
                                  os.path.join(self.root, "cloud/state.json")],
                                 stdout=open(os.path.join(self.root, "cloud/out"), "w"), stderr=subprocess.STDOUT)
        self.children.append(cloud)
        if not wait_until(lambda: accepts(CLOUD_PORT), 30):
            sys.exit("fleet: the stand-in cloud did not start")

    def start_nodes(self):
        count = 3 if self.args.cluster else 1
        for k in range(1, count + 1):
            name = f"tavix-fleet{k}" if self.args.cluster else "tavix-fleet"
            port = AMQP_PORT + k if self.args.cluster else AMQP_PORT
            self.nodes.append(Node(self.root, name, port, 25690 + k, self.args.tcp_buffer, self.args.backlog))
        for node in self.nodes:
            node.start()
        for node in self.nodes:
            node.await_app()
        for node in self.nodes[1:]:
            node.ctl("stop_app")
            node.ctl("reset")
            node.ctl("join_cluster", self.nodes[0].full)
            node.ctl("start_app")
            node.await_app()
        if self.args.cluster:
            self.start_balancer()

    def start_balancer(self):
        config = os.path.join(self.root, "haproxy.cfg")
        servers = "".join(f"    server {n.name} 127.0.0.1:{n.port} check inter 1s fall 2 rise 2\n"
                          for n in self.nodes)
        with open(config, "w") as f:
            # TCP round robin; idle time-outs well above the heartbeat (10 s)
            # so the balancer never cuts a quiet box.
            f.write("global\n    maxconn 8000\n"
                    "defaults\n    mode tcp\n    timeout connect 2s\n    timeout client 3h\n"
                    "    timeout server 3h\n"
                    f"listen amqp\n    bind 127.0.0.1:{BALANCER_PORT}\n    balance roundrobin\n" + servers)
        self.balancer = subprocess.Popen(["haproxy", "-db", "-f", config],
                                         stdout=open(os.path.join(self.root, "haproxy.out"), "w"),
                                         stderr=subprocess.STDOUT)
        self.children.append(self.balancer)
        if not wait_until(lambda: accepts(BALANCER_PORT), 30):
            sys.exit("fleet: haproxy did not start")

    def broker_port(self):
        return BALANCER_PORT if self.args.cluster else AMQP_PORT

    def start_boxes(self, count):
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir)
        for tool in ("lsusb", "lpr"):
            with open(os.path.join(bindir, tool), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(bindir, tool), 0o755)
        env = dict(os.environ, PATH=bindir + ":/usr/bin:/bin")
        for i in range(count):
            box_id = FIRST_BOX_ID + i
            wd = os.path.join(self.root, "boxes", str(box_id))
            os.makedirs(wd)
            with open(os.path.join(wd, ".env"), "w") as f:
                f.write(f"TAVIX_CORE_API_URL=http://127.0.0.1:{CLOUD_PORT}\n")
                if self.args.queue_type:
                    f.write(f"TAVIX_BROKER_QUEUE_TYPE={self.args.queue_type}\n")
            conf = os.path.join(wd, "tavix.conf")
            with open(conf, "w") as f:
                f.write(f"TAVIX_IDENTIFIER=fleet-{box_id}\nTAVIX_ACTIVATION_CODE=FLEET\nTAVIX_TAVIX_ID={box_id}\n"
                        f"TAVIX_CONNECTION_STRING=amqp://guest:guest@127.0.0.1:{self.broker_port()}/\n"
                        f"TAVIX_PERIPHERALS=\nTAVIX_TOKEN=fleet-token-{box_id}\n")
            os.chmod(conf, 0o600)
            out = open(os.path.join(wd, "tavix.log"), "w")
            self.boxes[f"{box_id}-main"] = subprocess.Popen([self.tavix, "-v"], cwd=wd, env=env, stdout=out,
                                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            if self.args.start_rate:
                # A chain's boxes do not all start in the same second; on a
                # small machine a thousand starting at once starve the
                # stand-in cloud's health checks.
                time.sleep(1 / self.args.start_rate)

    # -- read-outs -----------------------------------------------------------

    def consumers(self):
        """queue -> consumer count, for the boxes' queues that exist."""
        counts = {}
        for row in self.live_nodes()[0].rows("list_queues", "name", "consumers"):
            if row[0] in self.boxes:
                counts[row[0]] = int(row[1])
        return counts

    def all_served(self):
        counts = self.consumers()
        return len(counts) == len(self.boxes) and all(c == 1 for c in counts.values())

    def check_fleet(self):
        """Boxes that exited, queues without exactly one consumer, and the
        number of box connections."""
        exited = [q for q, p in self.boxes.items() if p.poll() is not None]
        counts = self.consumers()
        unserved = [q for q in self.boxes if counts.get(q, 0) == 0]
        doubled = [q for q in self.boxes if counts.get(q, 0) > 1]
        connections = len(self.live_nodes()[0].rows("list_connections", "name"))
        return {"exited": len(exited), "unserved": len(unserved), "two_consumers": len(doubled),
                "connections": connections}

    def live_nodes(self):
        return [n for n in self.nodes if n.vm_pid() is not None]

    def dial_spread(self):
        """Seconds between the first and the last box connection's
        establishment, and how many came more than 1 s after the first."""
        stamps = []
        for row in self.live_nodes()[0].rows("list_connections", "connected_at"):
            stamps.append(int(row[0]) / 1000)
        if not stamps:
            return None, 0, []
        first = min(stamps)
        return max(stamps) - first, sum(1 for s in stamps if s - first > 1.0), stamps

    def probe(self, addresses, mode, *args):
        """Starts fleet_probe on every box's queue; its events go to a file
        (a pipe left unread would hold the probe up)."""
        self.probes = getattr(self, "probes", 0) + 1
        queues = os.path.join(self.root, f"probe{self.probes}.queues")
        with open(queues, "w") as f:
            f.write("".join(q + "\n" for q in self.boxes))
        events = os.path.join(self.root, f"probe{self.probes}.events")
        process = subprocess.Popen([self.probe_bin, addresses, mode, *map(str, args)], stdin=open(queues),
                                   stdout=open(events, "w"))
        return process, events

    def probe_events(self, process, events, timeout=900):
        process.wait(timeout=timeout)
        if process.returncode != 0:
            raise RuntimeError(f"fleet_probe failed ({process.returncode})")
        with open(events) as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def run_probe(self, addresses, mode, *args):
        return self.probe_events(*self.probe(addresses, mode, *args))

    # -- measurements --------------------------------------------------------

    def measure_idle(self, seconds):
        node = self.nodes[0]
        mem0, procs0, cpu0 = node.figures()
        channels0 = node.channels_created()
        box_cpu0 = sum(cpu_seconds(p.pid, children=True) for p in self.boxes.values())
        # The most tasks runnable at once while idle: boxes whose cycles fall
        # together show as bursts here, not in the averages.
        runnable = 0
        end = time.time() + seconds
        while time.time() < end:
            with open("/proc/loadavg") as f:
                runnable = max(runnable, int(f.read().split()[3].split("/")[0]))
            time.sleep(0.1)
        mem1, procs1, cpu1 = node.figures()
        channels1 = node.channels_created()
        box_cpu1 = sum(cpu_seconds(p.pid, children=True) for p in self.boxes.values())
        return {"memory": mem1, "processes": procs1, "broker_cpu": (cpu1 - cpu0) / seconds,
                "box_cpu": (box_cpu1 - box_cpu0) / seconds, "channels_per_minute": (channels1 - channels0) * 60 / seconds, "runnable": runnable}

    def recovery_round(self, kind):
        """One outage of the (single) node: 'stop_app' or 'kill'. Returns the
        seconds from the node accepting again to each box's first answer."""
        node = self.nodes[0]
        if kind == "stop_app":
            node.ctl("stop_app")
        else:
            node.kill()
        time.sleep(3)
        started = time.time()
        probe = self.probe(f"127.0.0.1:{node.port}", "answer", 240, 500)
        if kind == "stop_app":
            node.ctl("start_app")
        else:
            node.start()
        events = self.probe_events(*probe)
        accepted = next(e["t"] for e in events if e["ev"] == "connected")
        answers = [e["t"] - accepted for e in events if e["ev"] == "answered"]
        done = next(e for e in events if e["ev"] == "done")
        spread, late, stamps = self.dial_spread()
        time.sleep(2)
        health = self.check_fleet()
        log(f"  {kind}: node accepting {accepted - started:.1f} s after the restart began; boxes answered "
            f"{min(answers, default=0):.1f}..{max(answers, default=0):.1f} s after; unanswered "
            f"{len(done['unanswered'])}; dials spread over {spread:.2f} s ({late} over 1 s late); {health}")
        return {"answers": answers, "unanswered": len(done["unanswered"]), "spread": spread, "late": late,
                "health": health, "boot": accepted - started}

    def single_node(self, n):
        node = self.nodes[0]
        time.sleep(10)
        base_mem, base_procs, _ = node.figures()
        base = self.measure_idle(self.args.idle)
        log(f"node alone: {base_mem / 2**20:.1f} MiB, {base_procs} processes, "
            f"{base['broker_cpu'] * 100:.2f} % of a core")
        started = time.time()
        self.start_boxes(n)
        if not wait_until(self.all_served, 300, 1):
            log(f"not every box served after 300 s: {self.check_fleet()}")
        served_after = time.time() - started
        log(f"{n} boxes served {served_after:.1f} s after their start; settling")
        time.sleep(20)
        idle = self.measure_idle(self.args.idle)
        pss = sum(pss_kib(p.pid) for p in self.boxes.values()) / n
        box_threads = sum(threads(p.pid) for p in self.boxes.values()) / n
        breakdown = node.ctl("memory_breakdown", "--unit", "mb", tool="rabbitmq-diagnostics").splitlines()
        log("node memory, largest parts: " + "; ".join(line.strip() for line in breakdown[:8]))
        rtt = self.run_probe(f"127.0.0.1:{node.port}", "rtt", self.args.requests, 50)[-1]
        log(f"rtt: {rtt}")
        rounds = {"stop_app": [], "kill": []}
        for r in range(self.args.rounds):
            for kind in rounds:
                rounds[kind].append(self.recovery_round(kind))
                wait_until(self.all_served, 120, 1)
                time.sleep(5)
        self.results = {"boxes": n, "served_after": served_after, "base": base, "base_mem": base_mem,
                        "base_procs": base_procs, "idle": idle, "pss_kib": pss, "threads": box_threads, "rtt": rtt, "rounds": rounds,
                        "load": load_average()}
        self.print_single()

    def print_single(self):
        r = self.results
        n = r["boxes"]
        mem = (r["idle"]["memory"] - r["base"]["memory"]) / n / 2**20
        procs = (r["idle"]["processes"] - r["base"]["processes"]) / n
        bcpu = (r["idle"]["broker_cpu"] - r["base"]["broker_cpu"]) / n * 1000
        settings = ", ".join(f"{k} {v}" for k, v in (("TCP buffers", self.args.tcp_buffer),
                                                     ("listen backlog", self.args.backlog)) if v)
        print(f"\nFleet of {n} boxes on one RabbitMQ node{' (' + settings + ')' if settings else ''} "
              f"(load average at the end: {r['load']})\n")
        print("| figure | per box | whole fleet |")
        print("|---|---|---|")
        print(f"| broker memory | {mem:.3f} MiB | {mem * n:.1f} MiB (node alone {r['base']['memory'] / 2**20:.1f} MiB) |")
        print(f"| broker Erlang processes | {procs:.1f} | {procs * n:.0f} (node alone {r['base']['processes']}) |")
        print(f"| broker CPU while idle | {bcpu:.3f} ms/s | {bcpu * n / 10:.2f} % of a core |")
        print(f"| box PSS | {r['pss_kib'] / 1024:.2f} MiB | {r['pss_kib'] * n / 1024:.1f} MiB |")
        print(f"| box threads | {r['threads']:.1f} | {r['threads'] * n:.0f} |")
        print(f"| channels opened while idle | {r['idle']['channels_per_minute'] / n:.3f} per minute | "
              f"{r['idle']['channels_per_minute']:.1f} per minute |")
        print(f"| box CPU while idle (with the commands it runs) | {r['idle']['box_cpu'] / n * 1000:.3f} ms/s | "
              f"{r['idle']['box_cpu'] * 100:.2f} % of a core |")
        print(f"| most tasks runnable at once while idle | | {r['idle']['runnable']} |")
        rtt = r["rtt"]
        print(f"| \"version\" round trip, random box, 50/s | p50 {rtt['p50_ms']:.2f} ms, p99 {rtt['p99_ms']:.2f} ms, "
              f"max {rtt['max_ms']:.1f} ms | {rtt['n']} answered, {rtt['timeouts']} not |")
        print(f"| all boxes served after start | | {r['served_after']:.1f} s |")
        print("\nEvery box answering again, seconds after the node accepted connections again:\n")
        print("| outage | round | min | median | max | unanswered | dials spread over | dials >1 s late |"
              " exited | two consumers | connections |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for kind, label in (("stop_app", "stop_app/start_app"), ("kill", "kill -9, restart")):
            for i, rd in enumerate(r["rounds"][kind], 1):
                a = rd["answers"] or [float("nan")]
                h = rd["health"]
                print(f"| {label} | {i} | {min(a):.1f} | {statistics.median(a):.1f} | {max(a):.1f} | "
                      f"{rd['unanswered']} | {rd['spread']:.2f} s | {rd['late']} | {h['exited']} | "
                      f"{h['two_consumers']} | {h['connections']} |")

    # -- diagnostics ---------------------------------------------------------

    def diagnostics(self, n):
        """tavix-diagnostics asking every box at once, --diagnostics times:
        how long the run takes to get every document, and the CPU it costs
        the boxes and the node (beyond what they spend idle meanwhile)."""
        command = os.path.join(self.args.build, "tavix-diagnostics")
        node = self.nodes[0]
        self.start_boxes(n)
        if not wait_until(self.all_served, 300, 1):
            log(f"not every box served after 300 s: {self.check_fleet()}")
        time.sleep(15)
        idle = self.measure_idle(self.args.idle)
        boxes = f"{FIRST_BOX_ID}-{FIRST_BOX_ID + n - 1}"
        url = f"amqp://guest:guest@127.0.0.1:{node.port}/"
        runs = []
        for _ in range(self.args.diagnostics):
            broker0, boxes0 = cpu_seconds(node.vm_pid()), sum(cpu_seconds(p.pid) for p in self.boxes.values())
            started = time.time()
            done = subprocess.run([command, "--broker", url, "--timeout", "60", "--json", boxes],
                                  capture_output=True, text=True)
            took = time.time() - started
            broker1, boxes1 = cpu_seconds(node.vm_pid()), sum(cpu_seconds(p.pid) for p in self.boxes.values())
            out = json.loads(done.stdout)
            sizes = [len(json.dumps(b["document"], separators=(",", ":"))) for b in out["boxes"] if "document" in b]
            ms = sorted(b["ms"] for b in out["boxes"] if b["outcome"] == "answered")
            # Raw: the idle share over a run of a fraction of a second is
            # below the clock's resolution; a run stalled by a loaded
            # machine shows it in "took".
            run = {"took": took, "answered": out["answered"], "asked": out["asked"],
                   "broker_cpu": broker1 - broker0, "box_cpu": boxes1 - boxes0,
                   "last_ms": ms[-1] if ms else None, "p50_ms": ms[len(ms) // 2] if ms else None,
                   "bytes": statistics.median(sizes) if sizes else 0}
            log(f"  diagnostics run: {run}")
            runs.append(run)
            time.sleep(5)
        print(f"\ntavix-diagnostics asking {n} boxes at once (one node; load average at the end: "
              f"{load_average()}; idle: broker {idle['broker_cpu'] * 1000:.1f} ms/s, boxes "
              f"{idle['box_cpu'] * 1000:.1f} ms/s in all)\n")
        print("| run | whole run | answered | reply p50 / last | document | broker CPU | boxes' CPU, all | per box |")
        print("|---|---|---|---|---|---|---|---|")
        for i, r in enumerate(runs, 1):
            print(f"| {i} | {r['took'] * 1000:.0f} ms | {r['answered']}/{r['asked']} | {r['p50_ms']} / "
                  f"{r['last_ms']} ms | {r['bytes']:.0f} B | {r['broker_cpu'] * 1000:.0f} ms | "
                  f"{r['box_cpu'] * 1000:.0f} ms | {r['box_cpu'] * 1000 / n:.2f} ms |")

    # -- cluster -------------------------------------------------------------

    def placement(self):
        """queue -> (node of the box's connection, node of the queue)."""
        consumer_node = {}
        for row in self.live_nodes()[0].rows("list_consumers", "queue_name", "channel_pid"):
            m = re.search(r"<([^.>]+@[^.>]+)\.", row[1])
            if row[0] in self.boxes and m:
                consumer_node[row[0]] = m.group(1)
        # rabbitmqctl 3.10 has no node column: a classic queue's node is that
        # of its process; a quorum queue names its leader.
        queue_node = {}
        for row in self.live_nodes()[0].rows("list_queues", "name", "type", "pid", "leader"):
            if row[0] in self.boxes:
                m = re.search(r"<([^.>]+@[^.>]+)\.", row[2])
                queue_node[row[0]] = row[3] if row[1] == "quorum" else (m.group(1) if m else None)
        return {q: (consumer_node.get(q), queue_node.get(q)) for q in self.boxes}

    def node_loss(self, victim, rate, down_seconds):
        survivor = next(n for n in self.nodes if n is not victim)
        placement = self.placement()
        before = self.check_fleet()
        run_for = 10 + down_seconds + 60
        probe = self.probe(f"127.0.0.1:{survivor.port}", "flow", rate, run_for, 60)
        time.sleep(10)
        killed_at = time.time()
        victim.kill()
        time.sleep(down_seconds)
        restarted_at = time.time()
        victim.start()
        victim.await_app()
        back_at = time.time()
        events = self.probe_events(*probe)
        sent, replies, returned, refused = {}, {}, set(), set()
        duplicates = 0
        unconfirmed = set(next(e for e in events if e["ev"] == "done")["unconfirmed"])
        for e in events:
            if e["ev"] == "sent":
                sent[e["id"]] = e["t"]
            elif e["ev"] == "reply":
                if e["id"] in replies:
                    duplicates += 1
                else:
                    replies[e["id"]] = e["t"]
            elif e["ev"] == "returned":
                returned.add(e["id"])
            elif e["ev"] == "refused":
                refused.add(e["id"])
        # Lost: the broker confirmed it, did not return it, and no answer came.
        # Requests it refused or never confirmed are the sender's to repeat.
        unanswered = [i for i in sent if i not in replies and i not in returned]
        lost = [i for i in unanswered if i not in refused and i not in unconfirmed]
        # A box is away from the first request (sent after the kill) that was
        # not answered within 2 s until the first answered request after the
        # last such one.
        per_box = {}
        for rid, t in sent.items():
            per_box.setdefault(rid.rsplit("#", 1)[0], []).append((t, rid))
        away = {}
        never_back = []
        for queue, requests in per_box.items():
            requests.sort()
            bad = [t for t, rid in requests if t >= killed_at and (rid not in replies or replies[rid] - t > 2.0)]
            if not bad:
                continue
            good_after = [replies[rid] for t, rid in requests
                          if t > bad[-1] and rid in replies and replies[rid] - t <= 2.0]
            if not good_after:
                never_back.append(queue)
                continue
            away[queue] = (bad[0] - killed_at, min(good_after) - killed_at)
        victim_name = victim.full
        on_conn = {q for q, (c, _) in placement.items() if c == victim_name}
        on_queue = {q for q, (_, h) in placement.items() if h == victim_name}
        self.wait_served_after_loss()
        after = self.check_fleet()
        downs = [b - a for a, b in away.values()]
        backs = [b for _, b in away.values()]
        row = {"node": victim.name, "conn_on_node": len(on_conn), "queue_on_node": len(on_queue),
               "away": len(away), "away_conn": len(set(away) & on_conn), "away_queue": len(set(away) & on_queue),
               "never_back": len(never_back), "back_min": min(backs, default=0),
               "back_median": statistics.median(backs) if backs else 0, "back_max": max(backs, default=0),
               "down_max": max(downs, default=0), "sent": len(sent), "answered": len(replies),
               "returned": len(returned), "lost": len(lost), "duplicates": duplicates,
               "unconfirmed": len([i for i in unanswered if i in unconfirmed or i in refused]),
               "node_down": restarted_at - killed_at, "node_back": back_at - killed_at,
               "before": before, "after": after}
        log(f"  {victim.name}: {row}")
        return row

    def wait_served_after_loss(self):
        wait_until(self.all_served, 120, 2)

    def cluster(self, n):
        self.start_boxes(n)
        if not wait_until(self.all_served, 300, 2):
            log(f"not every box served after 300 s: {self.check_fleet()}")
        time.sleep(20)
        idle = self.measure_idle(self.args.idle)
        pss = sum(pss_kib(p.pid) for p in self.boxes.values()) / n
        box_threads = sum(threads(p.pid) for p in self.boxes.values()) / n
        log(f"cluster idle: {idle}, box PSS {pss:.0f} KiB, {box_threads:.1f} threads per box")
        rows = []
        for victim in self.nodes:
            rows.append(self.node_loss(victim, self.args.rate or n, self.args.down))
            time.sleep(10)
        self.results = {"rows": rows, "boxes": n, "load": load_average()}
        qtype = self.args.queue_type or "classic"
        print(f"\nFleet of {n} boxes on a three-node cluster behind haproxy, {qtype} queues; each node killed "
              f"(kill -9) for {self.args.down} s while {self.args.rate or n} requests/s flow "
              f"(load average at the end: {self.results['load']})\n")
        print("| node killed | boxes connected to it | queues on it | boxes that stopped answering "
              "(of them connected / queue there) | back after kill: min / median / max s | never back |"
              " requests sent | answered | returned unroutable | not confirmed, unanswered | lost |"
              " answered twice |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            print(f"| {r['node']} (down {r['node_down']:.0f} s, running again after {r['node_back']:.0f} s) | "
                  f"{r['conn_on_node']} | {r['queue_on_node']} | {r['away']} ({r['away_conn']} / {r['away_queue']}) "
                  f"| {r['back_min']:.1f} / {r['back_median']:.1f} / {r['back_max']:.1f} | {r['never_back']} | "
                  f"{r['sent']} | {r['answered']} | {r['returned']} | {r['unconfirmed']} | {r['lost']} | "
                  f"{r['duplicates']} |")
        print("\nAfter each loss: " + "; ".join(f"{r['node']}: {r['after']}" for r in rows))

    # -- tear-down -----------------------------------------------------------

    def close(self):
        for p in self.boxes.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.boxes.values():
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        for node in self.nodes:
            node.stop()
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if not self.args.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            log(f"kept {self.root}")


def main():
    parser = argparse.ArgumentParser(prog="bench/fleet/run")
    parser.add_argument("boxes", type=int)
    parser.add_argument("--build", required=True)
    parser.add_argument("--workdir", default="/tmp")
    parser.add_argument("--rounds", type=int, default=3, help="outages of each kind (single node)")
    parser.add_argument("--idle", type=int, default=30, help="seconds of the idle measurement")
    parser.add_argument("--requests", type=int, default=1000, help="round trips measured")
    parser.add_argument("--cluster", action="store_true", help="three nodes behind haproxy")
    parser.add_argument("--queue-type", choices=["classic", "quorum"], help="TAVIX_BROKER_QUEUE_TYPE of every box")
    parser.add_argument("--rate", type=int, help="cluster: requests per second (default: one per box)")
    parser.add_argument("--down", type=int, default=30, help="cluster: seconds a killed node stays down")
    parser.add_argument("--tcp-buffer", type=int, help="the node's sndbuf and recbuf per connection (bytes); "
                        "default: RabbitMQ's (the kernel's)")
    parser.add_argument("--backlog", type=int, help="the node's listen backlog (default: RabbitMQ's, 128)")
    parser.add_argument("--start-rate", type=float, help="boxes started per second (default: all at once)")
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    parser.add_argument("--diagnostics", type=int, help="single node: only ask every box for its diagnostics "
                        "with tavix-diagnostics, this many times")
    args = parser.parse_args()
    random.seed(1)
    fleet = Fleet(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        fleet.start_children()
        fleet.start_nodes()
        if args.cluster:
            fleet.cluster(args.boxes)
        elif args.diagnostics:
            fleet.diagnostics(args.boxes)
        else:
            fleet.single_node(args.boxes)
    finally:
        fleet.close()


if __name__ == "__main__":
    main()
