#!/usr/bin/env python3
"""What the USB tests do inside the guest (tests/usb/guest.py runs it there).

  in_guest.py SCENARIO
prints one JSON object with what it saw; the host side (usb_test.py) judges
it. Files in the results folder ($PV_GUEST_RESULTS) pass the word between
the two sides: the guest writes what it has reached, the host what it did.
The windowless program started here is ended before this script ends; its
record folder is a temporary one.
"""

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("PV_BUILD", os.path.join(os.path.dirname(os.path.dirname(HERE)), "build/default"))
RESULTS = os.environ.get("PV_GUEST_RESULTS", "")
WORK = tempfile.mkdtemp(prefix="pv-usb-")
atexit.register(shutil.rmtree, WORK, True)
ENV = dict(os.environ, ZORIVANTEL_PV_RECORD_DIR=os.path.join(WORK, "records"))
if RESULTS:
    # In the guest: the system's own ports, /dev/ttyUSBn as COM101 and up.
    ENV.pop("ZORIVANTEL_PV_COM_DIR", None)


def say(name, text=""):
    """Tells the host side that `name` has been reached."""
    tmp = os.path.join(RESULTS, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(RESULTS, name))


def heard(name, timeout=30):
    """Waits for the host side to write `name`."""
    until = time.monotonic() + timeout
    path = os.path.join(RESULTS, name)
    while not os.path.exists(path):
        if time.monotonic() > until:
            raise TimeoutError(f"the host never wrote {name}")
        time.sleep(0.02)


def pv_tag(*args):
    t0 = time.monotonic()
    p = subprocess.run([os.path.join(BUILD, "pv-tag"), *args], env=ENV, capture_output=True, text=True, timeout=120)
    ms = round((time.monotonic() - t0) * 1000)
    try:
        out = json.loads(p.stdout)
    except ValueError:
        out = p.stdout
    return {"exit": p.returncode, "json": out, "stderr": p.stderr[-2000:], "ms": ms}


class program:
    """The windowless program, with its page's API."""

    def __init__(self):
        url_file = os.path.join(WORK, "url")
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "pv-tag-configurator")],
            env=dict(ENV, ZORIVANTEL_PV_TEST_URL_FILE=url_file, ZORIVANTEL_PV_NO_BROWSER="1"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        until = time.monotonic() + 30
        while True:
            if os.path.exists(url_file):
                url = open(url_file).read()
                if "token=" in url:
                    break
            if self.proc.poll() is not None or time.monotonic() > until:
                raise RuntimeError("the program did not start")
            time.sleep(0.02)
        query = url.partition("?")[2]
        self.base = "/".join(url.split("/")[:3])
        self.token = query.split("token=")[1].split("&")[0].strip()

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST")
        req.add_header("X-Pellavorn-Token", self.token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def close(self):
        self.proc.kill()
        self.proc.wait()


def ftdi_lines():
    """The kernel's words on the adapters coming and going."""
    p = subprocess.run(["dmesg"], capture_output=True, text=True)
    return [l.split("] ", 1)[-1] for l in p.stdout.splitlines() if "ttyUSB" in l]


def wait_status(prog, want_connected, timeout):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        if prog.call("/api/status")[1].get("connected") == want_connected:
            return round((time.monotonic() - t0) * 1000)
        time.sleep(0.05)
    return None


def scenario_ports():
    out = {"cli": pv_tag("ports", "--json")}
    prog = program()
    try:
        out["api"] = prog.call("/api/port-info")
        # The line as the driver holds it while the program is connected, and
        # a second user of the port.
        out["connect"] = prog.call("/api/connect", {"port": "COM101"})
        p = subprocess.run(["stty", "-F", "/dev/ttyUSB0", "-a"], capture_output=True, text=True)
        out["stty"] = p.stdout + p.stderr
        out["second"] = pv_tag("read", "COM101", "--json")
        out["read"] = prog.call("/api/read", {})
    finally:
        prog.close()
    return out


def scenario_cli_apply():
    out = {"read": pv_tag("read", "COM101", "--json")}
    out["apply"] = pv_tag("apply", "COM101", "--id", "9", "--network", "0042", "--yes", "--json")
    out["after"] = pv_tag("read", "COM101", "--json")
    out["kernel"] = ftdi_lines()
    return out


def scenario_api_apply():
    prog = program()
    try:
        out = {"connect": prog.call("/api/connect", {"port": "COM101"})}
        out["read"] = prog.call("/api/read", {})
        t0 = time.monotonic()
        out["apply"] = prog.call("/api/apply", {"id": 12, "network": "0042", "expectedId": 5})
        out["apply_ms"] = round((time.monotonic() - t0) * 1000)
        # The restart watch decides once the tag is back and read twice.
        until = time.monotonic() + 30
        while True:
            out["history"] = prog.call("/api/history")
            entries = out["history"][1].get("entries", [])
            if (entries and entries[0].get("restart")) or time.monotonic() > until:
                break
            time.sleep(0.1)
        out["decided_ms"] = round((time.monotonic() - t0) * 1000)
        out["kernel"] = ftdi_lines()
    finally:
        prog.close()
    return out


def scenario_cli_unplug_apply():
    """Two tags that are unplugged during their applies: one under pv-tag, one
    under the page."""
    out = {"apply": pv_tag("apply", "COM101", "--id", "9", "--network", "0042", "--yes", "--json")}
    prog = program()
    try:
        out["connect"] = prog.call("/api/connect", {"port": "COM102"})
        t0 = time.monotonic()
        out["page"] = prog.call("/api/apply", {"id": 9, "network": "0042", "expectedId": 5})
        out["page_ms"] = round((time.monotonic() - t0) * 1000)
        out["status"] = prog.call("/api/status")[1]
        out["logs"] = [e["text"] for e in prog.call("/api/logs?after=0")[1].get("entries", []) if e.get("kind") == "--"]
    finally:
        prog.close()
    out["ports"] = pv_tag("ports", "--json")
    return out


def scenario_idle_unplug():
    prog = program()
    try:
        out = {"connect": prog.call("/api/connect", {"port": "COM101"})}
        say("connected")
        heard("unplugged")
        out["disconnected_ms"] = wait_status(prog, False, 10)
        say("disconnected")
        out["logs"] = prog.call("/api/logs?after=0")[1].get("entries", [])
        heard("plugged")
        t0 = time.monotonic()
        back = None
        while time.monotonic() - t0 < 10:
            ports = prog.call("/api/port-info")[1].get("ports", [])
            back = [p for p in ports if p.get("vid") == "0403"]
            if back:
                break
            time.sleep(0.05)
        out["back_ms"] = round((time.monotonic() - t0) * 1000)
        out["back"] = back
        out["kernel"] = ftdi_lines()
    finally:
        prog.close()
    return out


def scenario_batch():
    # One apply alone first (on another network), to set the batch beside it.
    out = {"one": pv_tag("apply", "COM101", "--id", "30", "--network", "0999", "--yes", "--json")}
    out["batch"] = pv_tag("batch", "--all", "--network", "0300", "--ids", "20-40", "--yes", "--json")
    return out


def scenario_batch_keep_going():
    """A batch that keeps going: the eight tags plugged in at the start, then
    a ninth that the host plugs in once they are done."""
    t0 = time.monotonic()
    proc = subprocess.Popen(
        [os.path.join(BUILD, "pv-tag"), "batch", "--all", "--network", "0300", "--ids", "20-40",
         "--keep-going", "--yes", "--json"],
        env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    lines = []
    said = False
    try:
        for line in proc.stderr:
            lines.append(line.rstrip("\n"))
            done = [l for l in lines if " done: " in l]
            if len(done) == 8 and not said:
                say("eight")
                said = True
            if len(done) == 9:
                break
        proc.send_signal(2)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    try:
        result = json.loads(out)
    except ValueError:
        result = out
    return {"batch": result, "exit": proc.returncode, "stderr": lines,
            "ms": round((time.monotonic() - t0) * 1000)}


def scenario_measure():
    """Wall times: the page's apply against its floor, one pv-tag apply, and a
    batch of the other ports (PV_MEASURE_PORTS: the first port, then the
    batch's). Also run outside the guest, on pseudo-terminals, to compare."""
    ports = os.environ.get("PV_MEASURE_PORTS", ",".join(f"COM{101 + i}" for i in range(9))).split(",")
    out = {"applies_ms": []}
    prog = program()
    try:
        for i in range(3):
            until = time.monotonic() + 20
            while prog.call("/api/connect", {"port": ports[0]})[0] != 200:
                if time.monotonic() > until:
                    raise RuntimeError("the tag did not come back")
                time.sleep(0.1)
            status, read = prog.call("/api/read", {})
            if status != 200:
                raise RuntimeError(f"read: {read}")
            tag_id = read["config"]["id"]
            want = 10 + i
            t0 = time.monotonic()
            status, reply = prog.call("/api/apply", {"id": want, "network": "0042", "expectedId": tag_id})
            if status != 200:
                raise RuntimeError(f"apply: {reply}")
            out["applies_ms"].append(round((time.monotonic() - t0) * 1000))
        # Its restart decided, the port left alone.
        until = time.monotonic() + 30
        while not prog.call("/api/history")[1]["entries"][0].get("restart") and time.monotonic() < until:
            time.sleep(0.1)
    finally:
        prog.close()
    until = time.monotonic() + 20
    while pv_tag("read", ports[0], "--json")["exit"] != 0 and time.monotonic() < until:
        time.sleep(0.1)
    one = pv_tag("apply", ports[0], "--id", "30", "--network", "0999", "--yes", "--json")
    if one["exit"] != 0:
        raise RuntimeError(f"pv-tag apply: {one}")
    out["one_ms"] = one["ms"]
    batch = pv_tag("batch", "--ports", ",".join(ports[1:]), "--network", "0300", "--ids", "20-40", "--yes", "--json")
    if batch["exit"] != 0:
        raise RuntimeError(f"pv-tag batch: {batch}")
    out["batch_ms"] = batch["ms"]
    out["batch_tags"] = len(ports) - 1
    return out


def main():
    name = sys.argv[1]
    result = globals()["scenario_" + name.replace("-", "_")]()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
