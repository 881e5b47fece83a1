"""What the lab benches share: lumacord on the Dashboard in tmux in a lab's host namespace with a
temporary HOME, the CPU time and resident set of its process, and another revision's build to run
beside this one.

    from lab_session import Lab, lab, start_session, cpu_seconds, rss_mb, peak_rss_mb, resolve_build
"""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "lab")]

import lab  # noqa: E402,F401
from lab import Lab  # noqa: E402,F401
from tmux_harness import TmuxSession  # noqa: E402

DEFAULT_BIN = os.path.join(ROOT, "build", "lumacord")


def cpu_seconds(pid):
    """utime + stime of the process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, so utime (14) and stime (15) are at 11 and 12 here.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_mb(pid, field):
    """A kB figure of /proc/<pid>/status in MB; -1 when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return -1.0


def rss_mb(pid):
    return status_mb(pid, "VmRSS")


def peak_rss_mb(pid):
    """The highest resident set the process has had (VmHWM)."""
    return status_mb(pid, "VmHWM")


def build_revision(rev):
    """The lumacord executable of a git revision, built once and kept under build/."""
    sha = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", rev], check=True, capture_output=True,
                         text=True).stdout.strip()
    src = os.path.join(ROOT, "build", f"against-{sha}-src")
    out = os.path.join(ROOT, "build", f"against-{sha}")
    binary = os.path.join(out, "lumacord")
    if os.path.exists(binary):
        return binary
    if not os.path.exists(src):
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", src, sha], check=True)
    subprocess.run(["cmake", "-S", src, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DLUMACORD_WERROR=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "lumacord"], check=True)
    return binary


def resolve_build(rev_or_binary):
    """A lumacord executable as given, or the build of a git revision."""
    return rev_or_binary if os.path.isfile(rev_or_binary) else build_revision(rev_or_binary)


def session_env(home, config=None):
    """HOME and XDG_CONFIG_HOME under `home`, with `config` (TOML text) as lumacord's config.toml."""
    xdg = os.path.join(home, "xdg")
    os.makedirs(os.path.join(xdg, "lumacord"), exist_ok=True)
    if config is not None:
        with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
            f.write(config)
    return {"HOME": home, "XDG_CONFIG_HOME": xdg}


def start_session(binary, the_lab, home, config=None, env=None):
    """lumacord in tmux in the lab's host namespace, once its Dashboard shows the lab's interface;
    `env` adds to or overrides its environment."""
    s = TmuxSession([binary], width=200, height=50, netns=the_lab.host_ns,
                    env={**session_env(home, config), **(env or {})})
    s.__enter__()
    try:
        s.wait_for("◉ LumaCord ", timeout=15)
        s.wait_for("lab0", timeout=15)
    except BaseException:
        s.close()
        raise
    return s


def machine_busy():
    """(busy, total) jiffies of all cores since boot, from /proc/stat; two readings give the
    machine's load over the time between them."""
    with open("/proc/stat") as f:
        # user nice system idle iowait irq softirq steal; guest time is counted in user already.
        values = [int(v) for v in f.readline().split()[1:9]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)
