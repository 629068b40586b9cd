"""A network of hosts on this machine: network namespaces, each joined to a router
namespace by a veth pair, with faults injected in the router: packet drops, and delays.

Host k is 198.18.k.2 on its own link (198.18.0.0/15 is set aside for test networks)
and the router is 198.18.k.1 on that link. No endpoint sees a local error: a cut
drops packets between them, as a network does, and a delay holds them in a queue
that a reader in the router's namespace releases late (nfqueue_delay.py). The
router's rules live in its own namespace, so deleting the namespaces removes every
link, address and rule; nothing is set in this machine's own namespace.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
from dataclasses import dataclass, field

IPTABLES = "iptables-legacy"


def sh(*args: str) -> str:
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def unavailable() -> str | None:
    """Why this machine cannot host the rig, or None if it can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", IPTABLES):
        if not shutil.which(tool):
            return f"{tool} not found; `make deploy-tests` installs it"
    probe = f"tlprobe{os.getpid()}"
    try:
        sh("ip", "netns", "add", probe)
        sh("ip", "netns", "exec", probe, IPTABLES, "-S")
    except (RuntimeError, OSError) as error:
        return f"network namespaces or iptables unavailable: {error}"
    finally:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


@dataclass
class Rig:
    tag: str  # prefixes every namespace's name, unique per test run
    hosts: dict[str, int] = field(default_factory=dict)  # name -> link number

    @property
    def router(self) -> str:
        return f"{self.tag}-router"

    def ns(self, host: str) -> str:
        return f"{self.tag}-{host}"

    def address(self, host: str) -> str:
        return f"198.18.{self.hosts[host]}.2"

    def run_in(self, host: str) -> list[str]:
        """The command prefix that runs a program on `host`."""
        return ["ip", "netns", "exec", self.ns(host)]

    def start(self) -> None:
        sh("ip", "netns", "add", self.router)
        sh("ip", "-n", self.router, "link", "set", "lo", "up")
        sh("ip", "netns", "exec", self.router, "sysctl", "-qw", "net.ipv4.ip_forward=1")

    def add_host(self, host: str) -> str:
        k = len(self.hosts) + 1
        self.hosts[host] = k
        ns, link = self.ns(host), f"v{k}"
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        # Both ends made inside the namespaces: no name is ever taken in this machine's own.
        sh(
            *("ip", "link", "add", "eth0", "netns", ns, "type", "veth"),
            *("peer", "name", link, "netns", self.router),
        )
        sh("ip", "-n", ns, "addr", "add", f"198.18.{k}.2/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "-n", ns, "route", "add", "default", "via", f"198.18.{k}.1")
        sh("ip", "-n", self.router, "addr", "add", f"198.18.{k}.1/24", "dev", link)
        sh("ip", "-n", self.router, "link", "set", link, "up")
        return self.address(host)

    def iptables(self, *args: str) -> str:
        return sh("ip", "netns", "exec", self.router, IPTABLES, *args)

    def drop(self, source: str | None = None, to: str | None = None, loss: float = 1.0) -> None:
        """Drops packets from `source` to `to` (either may be None: any host)."""
        rule = ["-A", "FORWARD"]
        if source:
            rule += ["-s", self.address(source)]
        if to:
            rule += ["-d", self.address(to)]
        if loss < 1.0:
            rule += ["-m", "statistic", "--mode", "random", "--probability", f"{loss}"]
        self.iptables(*rule, "-j", "DROP")

    def delay(self, source: str, to: str, queue: int) -> None:
        """Sends packets from `source` to `to` through the NFQUEUE queue `queue`, which a
        reader in the router's namespace must hold (nfqueue_delay.py). Rules added
        before this one act first: a packet they drop is never queued."""
        self.iptables(
            *("-A", "FORWARD", "-s", self.address(source), "-d", self.address(to)),
            *("-j", "NFQUEUE", "--queue-num", str(queue)),
        )

    def lose_replies(self, host: str, server: str, marker: str) -> None:
        """Once a packet from `host` to `server` carries `marker`, drops every packet to
        `host` until forget_lost_replies(): the reply to that request, and all after."""
        self.iptables(
            *("-A", "FORWARD", "-s", self.address(host), "-d", self.address(server)),
            *("-m", "string", "--algo", "bm", "--string", marker),
            *("-m", "recent", "--name", "lostreply", "--set"),
        )
        self.iptables(
            *("-A", "FORWARD", "-d", self.address(host)),
            *("-m", "recent", "--name", "lostreply", "--rdest", "--rcheck", "-j", "DROP"),
        )

    def forget_lost_replies(self) -> None:
        self.heal()  # the list goes with the last rule that names it

    def heal(self) -> None:
        self.iptables("-F", "FORWARD")

    def dropped(self) -> int:
        """Packets the router has dropped so far."""
        return self._counted("DROP")

    def queued(self) -> int:
        """Packets the router has sent to a queue so far."""
        return self._counted("NFQUEUE")

    def _counted(self, target: str) -> int:
        lines = self.iptables("-L", "FORWARD", "-v", "-x", "-n").splitlines()[2:]
        return sum(int(line.split()[0]) for line in lines if line.split()[2:3] == [target])

    def stop(self) -> None:
        """Ends every process left in the namespaces, then deletes them all."""
        for ns in [self.ns(host) for host in self.hosts] + [self.router]:
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in pids.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
