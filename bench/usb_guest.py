#!/usr/bin/env python3
"""The same wall times on a real kernel's USB serial driver (tags as emulated
FTDI adapters in a guest, tests/usb/guest.py) and on pseudo-terminals: the
page's apply against the floor the tag's timing sets (ten read exchanges of
20 ms quiet and the four set commands' 1.2 + 1.2 + 1.2 + 1.8 s: 5600 ms),
one pv-tag apply (with the read after its restart), and a batch of eight
tags against that one apply. Every tag restarts with 1.5 s away, as a real
one re-enumerates. No targets: the figures go into the README.

  python3 bench/usb_guest.py [--build build/default] [--only guest|pty]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests/usb"))
import guest as guestlib  # noqa: E402
import usb_test  # noqa: E402

FLOOR_MS = 10 * 20 + 1200 + 1200 + 1200 + 1800
TAGS = 9


def tag_args(i):
    return ["--id", "0" if i == 0 else str(i), "--network", "42" if i == 0 else str(100 + i)]


def on_guest():
    tags = [(f"PVM{i:03d}", tag_args(i)) for i in range(TAGS)]
    with guestlib.guest(tags, hub=True) as g:
        status, out, err = g.run(usb_test.in_guest("measure"), timeout=400)
        if status != 0:
            raise SystemExit(f"guest: {status} {err[-3000:]}")
        return json.loads(out)


def on_pty(build):
    com = tempfile.mkdtemp(prefix="pv-bench-com-")
    sims = []
    try:
        for i in range(TAGS):
            ready = os.path.join(com, f"ready{i}")
            sims.append(subprocess.Popen(
                [os.path.join(build, "tools/tagsim/tagsim"), "--com-dir", com, "--name", f"COM{11 + i}",
                 "--ready-file", ready, "--serial", f"PVM{i:03d}", "--vid", "0403", "--pid", "6001",
                 *tag_args(i)], stdout=subprocess.DEVNULL))
            until = time.monotonic() + 10
            while not os.path.exists(ready) and time.monotonic() < until:
                time.sleep(0.02)
        env = dict(os.environ, ZORIVANTEL_PV_COM_DIR=com, PV_BUILD=build,
                   PV_MEASURE_PORTS=",".join(f"COM{11 + i}" for i in range(TAGS)))
        p = subprocess.run([sys.executable, os.path.join(ROOT, "tests/usb/in_guest.py"), "measure"],
                           env=env, capture_output=True, text=True, timeout=400)
        if p.returncode != 0:
            raise SystemExit(f"pty: {p.stderr[-3000:]}")
        return json.loads(p.stdout)
    finally:
        for s in sims:
            s.terminate()
            s.wait()
        subprocess.run(["rm", "-rf", com])


def line(name, r):
    apply = sorted(r["applies_ms"])[len(r["applies_ms"]) // 2]
    return (f"{name:<6} | {apply} ms, {apply / FLOOR_MS:.3f} x the floor | {r['one_ms']} ms | "
            f"{r['batch_ms']} ms, {r['batch_ms'] / r['one_ms']:.2f} x one apply")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    ap.add_argument("--only", choices=["guest", "pty"])
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    os.environ["PV_BUILD"] = a.build
    os.environ.setdefault("PV_TAGSIM", os.path.join(a.build, "tools/tagsim/tagsim"))
    rows = {}
    if a.only != "pty":
        rows["guest"] = on_guest()
    if a.only != "guest":
        rows["pty"] = on_pty(a.build)
    print("line   | page's apply (median of 3) | pv-tag apply | batch of 8")
    for name, r in rows.items():
        print(line(name, r))
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
