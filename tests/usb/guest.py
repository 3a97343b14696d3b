#!/usr/bin/env python3
"""A Linux guest with tags plugged in by USB, for tests on a real kernel driver.

The guest is the installed Debian kernel (linux-image-amd64) booted by
qemu-system-x86_64 from a small initramfs made here (busybox-static, and the
virtio, 9p and USB serial modules with a copy of their modules.dep lines).
It mounts this machine's root read-only over 9p and works in it (chroot),
so the built programs run unchanged; a second, writable 9p share holds the
command's results. Every tag is QEMU's emulated FTDI USB serial adapter
(usb-serial, VID:PID 0403:6001) with its own serial number, whose far end is
a character device socket that a simulated tag (tagsim --socket) speaks on;
the guest's ftdi_sio driver makes it /dev/ttyUSBn. QEMU's monitor (QMP)
unplugs and plugs the adapters as a hand would, and does so when a tag asks
(tagsim --replug-to: AT+RESTART re-enumerates, as a real tag does).

The USB controller is UHCI (piix3-usb-uhci): QEMU's emulated xHCI and OHCI
leave a transfer to a removed device pending until the guest's 5 s time-out,
so a port whose device was unplugged closes late and comes back under
another name; real controllers fail it at once, and so does QEMU's UHCI.

KVM is used only when a short probe boot under it ends in time (where nested
virtualisation is missing it hangs); else TCG.

QEMU and the tags are always ended, also on a failure or a time-out, and the
working folder is removed.

  tests/usb/guest.py [--tags N] [--hub] [--timeout S] [--tagsim-arg=ARG ...] -- COMMAND
runs COMMAND (a shell line) in the guest, prints what it printed and exits
with its status (124 on a time-out, 125 when the guest could not be run).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Modules the initramfs loads (each with what modules.dep says it needs).
MODULES = ["virtio_pci", "9pnet_virtio", "9p", "uhci_hcd", "usbserial", "ftdi_sio"]

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ip link set lo up
for m in $(cat /modules.list); do modprobe "$m" || echo "guest: modprobe $m failed"; done
res=$(sed -n 's/.*pvres=\([^ ]*\).*/\1/p' /proc/cmdline)
mkdir -p /host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host || echo "guest: no host root"
mount -t tmpfs tmp /host/tmp
# The project has a share of its own, at its own path: a clone under /tmp
# would be hidden by the guest's /tmp.
root=$(sed -n 's/.*pvroot=\([^ ]*\).*/\1/p' /proc/cmdline)
mkdir -p "/host$root" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 project "/host$root" || echo "guest: no project share"
mkdir -p "/host$res"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results "/host$res" || echo "guest: no results share"
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mount -t tmpfs run /host/run
# Every adapter plugged in at the start has its tty before the command runs.
want=$(sed -n 's/.*pvtags=\([0-9]*\).*/\1/p' /proc/cmdline)
i=0
while [ "$(ls /dev | grep -c '^ttyUSB')" -lt "${want:-0}" ] && [ $i -lt 300 ]; do
  sleep 0.05; i=$((i + 1))
done
echo "guest: up $(cut -d' ' -f1 /proc/uptime)" > "/host$res/booted"
chroot /host /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/tmp \
  LANG=C.UTF-8 PV_GUEST_RESULTS="$res" /bin/sh "$res/command.sh" \
  > "/host$res/stdout" 2> "/host$res/stderr" < /dev/null
echo $? > "/host$res/status.tmp"
mv "/host$res/status.tmp" "/host$res/status"
sync
umount "/host$res"
reboot -f
"""


class GuestError(Exception):
    pass


def kernel_release():
    """The newest installed kernel with its modules and image."""
    releases = sorted(
        r for r in os.listdir("/lib/modules") if os.path.exists(f"/boot/vmlinuz-{r}")
    )
    if not releases:
        raise GuestError("no kernel: install linux-image-amd64")
    return releases[-1]


def build_initramfs(work, release):
    """The guest's initramfs (a newc cpio, uncompressed) in `work`."""
    tree = os.path.join(work, "initramfs")
    moddir = f"/lib/modules/{release}"
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[os.path.basename(path).rsplit(".ko", 1)[0].replace("-", "_")] = (
                path,
                rest.split(),
            )
    wanted, lines = set(), []

    def need(path):
        if path in wanted:
            return
        wanted.add(path)
        name = os.path.basename(path).rsplit(".ko", 1)[0].replace("-", "_")
        for d in deps[name][1]:
            need(d)
        lines.append(f"{path}: {' '.join(deps[name][1])}\n")

    for m in MODULES:
        if m in deps:
            need(deps[m][0])
    for path in wanted:
        dst = os.path.join(tree, "lib/modules", release, path)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy(os.path.join(moddir, path), dst)
    with open(os.path.join(tree, "lib/modules", release, "modules.dep"), "w") as f:
        f.writelines(lines)
    for d in ["bin", "proc", "sys", "dev", "tmp"]:
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    busybox = shutil.which("busybox") or "/bin/busybox"
    shutil.copy(busybox, os.path.join(tree, "bin/busybox"))
    with open(os.path.join(tree, "init"), "w") as f:
        f.write(INIT)
    os.chmod(os.path.join(tree, "init"), 0o755)
    with open(os.path.join(tree, "modules.list"), "w") as f:
        f.write(" ".join(m for m in MODULES if m in deps) + "\n")
    image = os.path.join(work, "initramfs.cpio")
    with open(image, "wb") as out:
        files = subprocess.run(
            ["find", "."], cwd=tree, check=True, capture_output=True, text=True
        ).stdout
        subprocess.run(
            ["cpio", "-o", "-H", "newc", "--quiet"],
            cwd=tree,
            input=files.encode(),
            stdout=out,
            check=True,
        )
    return image


_accel = None


def accelerator(work, release, image):
    """kvm when a probe boot under it ends within a few seconds, else tcg."""
    global _accel
    if _accel is None:
        _accel = os.environ.get("PV_USB_ACCEL", "")
    if _accel:
        return _accel
    _accel = "tcg"
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        probe = subprocess.Popen(
            [
                "qemu-system-x86_64", "-accel", "kvm", "-m", "256", "-display", "none",
                "-no-reboot", "-kernel", f"/boot/vmlinuz-{release}", "-initrd", image,
                "-append", "console=ttyS0 panic=-1 rdinit=/bin/busybox reboot -f", "-serial", "null",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
            preexec_fn=_die_with_parent,
        )
        try:
            if probe.wait(timeout=3) == 0:
                _accel = "kvm"
        except subprocess.TimeoutExpired:
            pass
        finally:
            end(probe)
    return _accel


def _die_with_parent():
    """In a child before it runs: it is killed when this process ends, even by
    a SIGKILL (a test runner's time-out), so no guest or tag outlives it."""
    import ctypes

    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def end(proc):
    """Ends a process this module started, and its group, at once."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


class qmp:
    """QEMU's monitor: commands and the events that come between replies."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise GuestError("QEMU's monitor did not come up")
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.cv = threading.Condition()
        # One command at a time: replies come in the commands' order.
        self.calling = threading.Lock()
        self.replies = []
        self._read()  # greeting
        self.reader = threading.Thread(target=self._loop, daemon=True)
        self.reader.start()
        self.call("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            return None
        return json.loads(line)

    def _loop(self):
        while True:
            try:
                msg = self._read()
            except (OSError, ValueError):
                msg = None
            with self.cv:
                if msg is None:
                    self.replies.append({"error": {"desc": "monitor closed"}})
                    self.cv.notify_all()
                    return
                if "event" in msg:
                    self.events.append(msg)
                elif "return" in msg or "error" in msg:
                    self.replies.append(msg)
                self.cv.notify_all()

    def call(self, command, **arguments):
        with self.calling, self.cv:
            self.file.write(
                (json.dumps({"execute": command, "arguments": arguments}) + "\n").encode()
            )
            self.file.flush()
            self.cv.wait_for(lambda: self.replies, timeout=30)
            if not self.replies:
                raise GuestError(f"no reply to {command}")
            reply = self.replies.pop(0)
        if "error" in reply:
            raise GuestError(f"{command}: {reply['error'].get('desc')}")
        return reply["return"]

    def wait_event(self, name, match, timeout):
        with self.cv:
            found = self.cv.wait_for(
                lambda: any(e["event"] == name and match(e) for e in self.events),
                timeout=timeout,
            )
            if found:
                for e in self.events:
                    if e["event"] == name and match(e):
                        self.events.remove(e)
                        return e
        raise GuestError(f"no {name} event")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class guest:
    """A booted guest with `tags` emulated adapters; use as a context manager.

    tags: a list of (serial, [tagsim arguments]); with hub=True they sit
    behind one USB hub on the controller's first port. Every tag is named
    TAG<i> (its QEMU device id tag<i>, chardev c<i>)."""

    def __init__(self, tags, hub=False, memory=1024, later=()):
        self.tags = tags
        self.hub = hub
        # Tags whose adapters are not plugged in at the start (plug() them).
        self.later = set(later)
        self.plugged = len(tags) - len(self.later)
        self.memory = memory
        self.procs = []
        self.logs = []
        self.sims = {}
        self.replugs = []  # (name, unplugged at, plugged at) of every replug done
        self.monitor = None
        self.qemu = None
        self.work = tempfile.mkdtemp(prefix="pv-usb-guest-")
        # The results share: a folder whose path the guest sees too.
        self.results = os.path.join(self.work, "results")
        os.makedirs(self.results)
        self.stop = threading.Event()
        self.lock = threading.Lock()

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def where(self, i):
        if self.hub:
            return {"bus": "uhci.0", "port": f"1.{i + 1}"} if i < 8 else {"bus": "uhci.0", "port": "2"}
        return {"bus": "uhci.0", "port": str(i + 1)}

    def _start(self):
        release = kernel_release()
        image = build_initramfs(self.work, release)
        accel = accelerator(self.work, release, image)
        self.accel = accel
        self.replug_path = os.path.join(self.work, "replug.sock")
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.control.bind(self.replug_path)
        self.control.settimeout(0.2)
        args = [
            "qemu-system-x86_64", "-accel", accel, "-m", str(self.memory), "-smp", "1",
            "-display", "none", "-no-reboot", "-nodefaults",
            "-kernel", f"/boot/vmlinuz-{release}", "-initrd", image,
            "-append", f"console=ttyS0 panic=-1 quiet pvres={self.results} pvroot={ROOT} pvtags={self.plugged}",
            "-serial", f"file:{os.path.join(self.work, 'console.log')}",
            "-qmp", f"unix:{os.path.join(self.work, 'qmp.sock')},server=on,wait=off",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={ROOT},mount_tag=project,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={self.results},mount_tag=results,security_model=none",
            "-device", "piix3-usb-uhci,id=uhci",
        ]
        if self.hub:
            args += ["-device", "usb-hub,bus=uhci.0,port=1,id=hub"]
        for i, (serial, _) in enumerate(self.tags):
            sock = os.path.join(self.work, f"c{i}.sock")
            at = self.where(i)
            args += ["-chardev", f"socket,id=c{i},path={sock},server=on,wait=off"]
            if i not in self.later:
                args += ["-device", f"usb-serial,id=tag{i},chardev=c{i},serial={serial},bus={at['bus']},port={at['port']}"]
        self.qemu = subprocess.Popen(
            args, stdout=subprocess.DEVNULL, stderr=self._log("qemu.err"),
            start_new_session=True, preexec_fn=_die_with_parent,
        )
        self.monitor = qmp(os.path.join(self.work, "qmp.sock"), time.monotonic() + 20)
        tagsim = os.environ.get("PV_TAGSIM", os.path.join(ROOT, "build/default/tools/tagsim/tagsim"))
        for i, (serial, extra) in enumerate(self.tags):
            state = os.path.join(self.work, f"tag{i}.json")
            proc = subprocess.Popen(
                [tagsim, "--socket", os.path.join(self.work, f"c{i}.sock"), "--name", f"TAG{i}",
                 "--replug-to", self.replug_path, "--state-file", state, *extra],
                stdout=subprocess.DEVNULL, stderr=self._log(f"tag{i}.err"),
                start_new_session=True, preexec_fn=_die_with_parent,
            )
            self.procs.append(proc)
            self.sims[f"TAG{i}"] = (i, serial, state)
        self.listener = threading.Thread(target=self._listen, daemon=True)
        self.listener.start()

    def _log(self, name):
        f = open(os.path.join(self.work, name), "w")
        self.logs.append(f)
        return f

    def _listen(self):
        """Carries out the tags' requests: unplug, or unplug and plug back."""
        while not self.stop.is_set():
            try:
                text = self.control.recv(256).decode()
            except socket.timeout:
                continue
            except OSError:
                return
            words = text.split()
            if len(words) >= 2 and words[1] in self.sims:
                i = self.sims[words[1]][0]
                back = int(words[2]) / 1000 if words[0] == "replug" and len(words) > 2 else None
                threading.Thread(target=self._replug, args=(i, back), daemon=True).start()

    def _replug(self, i, back):
        try:
            gone = time.monotonic()
            self.unplug(i)
            if back is None:
                return
            left = gone + back - time.monotonic()
            if left > 0 and self.stop.wait(left):
                return
            self.plug(i)
            with self.lock:
                self.replugs.append((f"TAG{i}", gone, time.monotonic()))
        except GuestError as e:
            sys.stderr.write(f"guest: replug of TAG{i}: {e}\n")

    def unplug(self, i):
        """Takes tag i's adapter out; returns once QEMU has removed it."""
        self.monitor.call("device_del", id=f"tag{i}")
        self.monitor.wait_event("DEVICE_DELETED", lambda e: e.get("data", {}).get("device") == f"tag{i}", 10)

    def plug(self, i):
        """Plugs tag i's adapter in again, into the same socket, same serial number."""
        serial = self.tags[i][0]
        self.monitor.call("device_add", driver="usb-serial", id=f"tag{i}", chardev=f"c{i}",
                          serial=serial, **self.where(i))

    def tag_state(self, i):
        with open(os.path.join(self.work, f"tag{i}.json")) as f:
            return json.loads(f.read())

    def replug_count(self):
        with self.lock:
            return len(self.replugs)

    def run(self, command, timeout=120, background=False):
        """Runs `command` (a shell script) in the guest. Its results folder is
        $PV_GUEST_RESULTS there, self.results here. Returns (status, stdout,
        stderr); status 124 on a time-out. With background=True it returns at
        once: call finish() for the results."""
        with open(os.path.join(self.results, "command.sh"), "w") as f:
            f.write(command)
        self.deadline = time.monotonic() + timeout
        if background:
            return None
        return self.finish()

    def wait_file(self, name, timeout=60):
        """Waits for the guest to write `name` into its results folder."""
        path = os.path.join(self.results, name)
        until = time.monotonic() + timeout
        while not os.path.exists(path):
            if self.qemu.poll() is not None or time.monotonic() > until:
                raise GuestError(
                    f"the guest never wrote {name}; its command's output: {self._read('stdout')}"
                    f"{self._read('stderr')[-3000:]}; console: {self.console()}"
                )
            time.sleep(0.02)
        with open(path) as f:
            return f.read()

    def booted(self):
        return self._read("booted")

    def finish(self):
        status_path = os.path.join(self.results, "status")
        while not os.path.exists(status_path):
            if self.qemu.poll() is not None:
                raise GuestError(f"the guest ended without a status: {self.console()}")
            if time.monotonic() > self.deadline:
                return 124, self._read("stdout"), self._read("stderr")
            time.sleep(0.05)
        with open(status_path) as f:
            status = int(f.read().strip() or "125")
        return status, self._read("stdout"), self._read("stderr")

    def _read(self, name):
        try:
            with open(os.path.join(self.results, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def console(self):
        try:
            with open(os.path.join(self.work, "console.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def close(self):
        self.stop.set()
        if self.qemu is not None:
            end(self.qemu)
        for p in self.procs:
            end(p)
        if self.monitor is not None:
            self.monitor.close()
        if getattr(self, "control", None) is not None:
            self.control.close()
        for f in self.logs:
            f.close()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description="Runs a command in a guest with USB tags.")
    ap.add_argument("--tags", type=int, default=1)
    ap.add_argument("--hub", action="store_true")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--tagsim-arg", action="append", default=[])
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    command = " ".join(a.command[1:] if a.command[:1] == ["--"] else a.command)
    tags = [(f"PV{i:04d}", a.tagsim_arg) for i in range(a.tags)]
    try:
        with guest(tags, hub=a.hub) as g:
            status, out, err = g.run(command, timeout=a.timeout)
            sys.stdout.write(out)
            sys.stderr.write(err)
            sys.stderr.write(f"guest: {g.accel}, {g.booted().strip()}\n")
            if status == 124:
                sys.stderr.write("guest: time-out\n")
            return status
    except GuestError as e:
        sys.stderr.write(f"guest: {e}\n")
        return 125


if __name__ == "__main__":
    sys.exit(main())
