#!/usr/bin/env python3
"""The program on a real kernel's USB serial driver: tags as emulated FTDI
adapters in a Linux guest (guest.py), plugged and unplugged through QEMU's
monitor, with what runs inside in in_guest.py.

  usb_test.py [unittest options]      (PV_BUILD: the build folder)
"""

import json
import os
import shlex
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest as guestlib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def in_guest(scenario):
    """The guest's command for one scenario of in_guest.py, on this build."""
    build = os.path.abspath(os.environ.get("PV_BUILD", os.path.join(os.path.dirname(os.path.dirname(HERE)), "build/default")))
    return (f"export PV_BUILD={shlex.quote(build)}\n"
            f"exec /usr/bin/python3 {shlex.quote(os.path.join(HERE, 'in_guest.py'))} {scenario}\n")


def judged(g, status, out, err):
    if status != 0:
        raise AssertionError(f"guest command ended {status}: {err[-3000:]}\n{g.console()}")
    return json.loads(out)


class usbTest(unittest.TestCase):
    def run_in(self, g, scenario, timeout=150):
        return judged(g, *g.run(in_guest(scenario), timeout=timeout))


class portsTest(usbTest):
    """One adapter, looked at by the command line and the page, and its line
    as the driver holds it while the program is connected."""

    @classmethod
    def setUpClass(cls):
        with guestlib.guest([("PVA001", [])]) as g:
            cls.got = judged(g, *g.run(in_guest("ports"), timeout=150))

    def test_the_adapter_is_listed_with_its_usb_details_by_the_command_line_and_the_page(self):
        want = {"name": "COM101", "description": "QEMU USB SERIAL", "manufacturer": "QEMU",
                "vid": "0403", "pid": "6001", "serial": "PVA001"}
        cli = self.got["cli"]
        self.assertEqual(cli["exit"], 0, cli)
        usb = [p for p in cli["json"]["ports"] if p["vid"]]
        self.assertEqual(usb, [want])
        status, api = self.got["api"]
        self.assertEqual(status, 200, api)
        listed = [{k: p[k] for k in want} for p in api["ports"] if p["vid"]]
        self.assertEqual(listed, [want])

    def test_the_driver_holds_the_line_settings_and_refuses_a_second_user(self):
        self.assertEqual(self.got["connect"], [200, {"ok": True, "port": "COM101"}])
        words = self.got["stty"].replace(";", " ").split()
        self.assertIn("115200", words, self.got["stty"])
        for flag in ["cs8", "-parenb", "-cstopb", "-crtscts", "clocal", "cread", "-ixon", "-ixoff",
                     "-icanon", "-echo", "-isig", "-opost", "-icrnl"]:
            self.assertIn(flag, words, self.got["stty"])
        second = self.got["second"]
        self.assertEqual(second["exit"], 3, second)
        self.assertIn("in use by another program", second["json"]["error"], second)
        # The program's own line still works after the refused open.
        status, read = self.got["read"]
        self.assertEqual((status, read["config"]["id"]), (200, 5), read)


class applyTest(usbTest):
    """A whole apply on the real driver: the tag's restart takes its adapter
    away and brings it back (same serial number), and the read after it finds
    the tag again under the same name."""

    def assert_reenumerated(self, g, got):
        self.assertEqual(g.replug_count(), 1, "the restart's unplug and plug were carried out")
        attached = [l for l in got["kernel"] if "now attached to ttyUSB0" in l]
        gone = [l for l in got["kernel"] if "now disconnected from ttyUSB0" in l]
        self.assertEqual((len(attached), len(gone)), (2, 1), got["kernel"])

    def test_read_and_apply_through_the_command_line(self):
        with guestlib.guest([("PVB001", ["--id", "5", "--network", "42"])]) as g:
            got = self.run_in(g, "cli-apply")
            saved = g.tag_state(0)["saved"]
        self.assertEqual(got["read"]["exit"], 0, got["read"])
        self.assertEqual((got["read"]["json"]["config"]["id"], got["read"]["json"]["config"]["network"]), (5, "0042"))
        apply = got["apply"]
        self.assertEqual(apply["exit"], 0, apply)
        self.assertEqual(apply["json"].get("restart"), "confirmed", apply)
        self.assertEqual((saved["id"], saved["network"]), (9, 42))
        self.assertEqual((got["after"]["json"]["config"]["id"], got["after"]["json"]["port"]), (9, "COM101"))
        self.assert_reenumerated(g, got)

    def test_connect_read_and_apply_through_the_page_api(self):
        with guestlib.guest([("PVB002", ["--id", "5", "--network", "42"])]) as g:
            got = self.run_in(g, "api-apply")
            saved = g.tag_state(0)["saved"]
        self.assertEqual(got["connect"], [200, {"ok": True, "port": "COM101"}])
        status, read = got["read"]
        self.assertEqual((status, read["config"]["id"]), (200, 5), read)
        status, apply = got["apply"]
        self.assertEqual((status, apply["ok"]), (200, True), apply)
        entry = got["history"][1]["entries"][0]
        self.assertEqual((entry["ok"], entry["restart"]), (True, "confirmed"), entry)
        self.assertEqual((saved["id"], saved["network"]), (12, 42))
        self.assert_reenumerated(g, got)


class unplugTest(usbTest):
    def test_unplugged_during_an_apply_the_port_closes_at_once_and_the_tag_is_unsaved(self):
        unplugged = ["--unplug-on", "AT+SETPAN"]
        with guestlib.guest([("PVC001", unplugged), ("PVC003", unplugged)]) as g:
            got = self.run_in(g, "cli-unplug-apply")
        apply = got["apply"]
        self.assertEqual(apply["exit"], 3, apply)
        self.assertEqual((apply["json"]["ok"], apply["json"]["tag"]), (False, "unsaved"), apply)
        self.assertRegex(apply["json"]["error"], r"^SETPAN failed: the tag was disconnected \(", apply)
        # Four reads, SETCFG's 1.2 s and SETPAN cut short: no wait for a time
        # limit and no retry on the dead line.
        self.assertLess(apply["ms"], 6000, apply)
        # The page's apply on the other tag: the same words, and the port
        # closed by the time the reply comes.
        self.assertEqual(got["connect"][0], 200, got["connect"])
        status, page = got["page"]
        self.assertEqual(status, 400, page)
        self.assertRegex(page["error"], r"^SETPAN failed: the tag was disconnected \((ReadFile|WriteFile): [^)]+\)$")
        self.assertLess(got["page_ms"], 4000)
        self.assertEqual((got["status"]["connected"], got["status"]["port"]), (False, ""))
        reason = page["error"][len("SETPAN failed: the tag was disconnected ("):-1]
        self.assertEqual(got["logs"][-1], f"COM CLOSED (the tag was disconnected: {reason})", got["logs"])
        self.assertEqual([p for p in got["ports"]["json"]["ports"] if p["vid"]], [])

    def test_unplugged_while_idle_the_status_turns_disconnected_and_the_same_name_comes_back(self):
        with guestlib.guest([("PVC002", [])]) as g:
            g.run(in_guest("idle-unplug"), timeout=150, background=True)
            g.wait_file("connected")
            g.unplug(0)
            unplugged = time.monotonic()
            with open(os.path.join(g.results, "unplugged"), "w"):
                pass
            g.wait_file("disconnected", timeout=30)
            seen_gone = time.monotonic() - unplugged
            g.plug(0)
            with open(os.path.join(g.results, "plugged"), "w"):
                pass
            got = judged(g, *g.finish())
        self.assertEqual(got["connect"][0], 200, got["connect"])
        self.assertIsNotNone(got["disconnected_ms"], "the status never said disconnected")
        self.assertLess(seen_gone, 3.0, f"disconnected {seen_gone:.2f} s after the unplug")
        texts = [e["text"] for e in got["logs"]]
        self.assertIn("COM CLOSED (the tag was disconnected: ReadFile: Input/output error)", texts)
        back = got["back"]
        self.assertEqual([(p["name"], p["serial"]) for p in back], [("COM101", "PVC002")], got["kernel"])
        self.assertLess(got["back_ms"], 5000)


class batchTest(usbTest):
    """Eight tags behind one hub, configured at once by pv-tag batch --all."""

    tags = [(f"PVD{i:03d}", ["--id", str(i), "--network", str(100 + i)]) for i in range(9)]

    def assert_configured(self, items, count):
        done = [i for i in items if i["state"] == "done"]
        self.assertEqual(len(done), count, items)
        self.assertEqual({i["restart"] for i in done}, {"confirmed"}, items)
        self.assertEqual(sorted(i["toId"] for i in done), list(range(20, 20 + count)), items)
        self.assertEqual(len({i["serial"] for i in done}), count, items)

    def test_eight_tags_behind_a_hub_get_distinct_ids_each_confirmed_after_its_restart(self):
        with guestlib.guest(self.tags[:8], hub=True) as g:
            got = self.run_in(g, "batch", timeout=300)
            saved = [g.tag_state(i)["saved"] for i in range(8)]
            replugs = g.replug_count()
        self.assertEqual(got["one"]["exit"], 0, got["one"])
        batch = got["batch"]
        self.assertEqual(batch["exit"], 0, batch["stderr"])
        self.assert_configured(batch["json"]["items"], 8)
        self.assertEqual(sorted(s["id"] for s in saved), list(range(20, 28)))
        self.assertEqual({s["network"] for s in saved}, {300})
        self.assertEqual(replugs, 9, "every restart re-enumerated its adapter")

    def test_keep_going_takes_up_a_ninth_tag_plugged_in_later(self):
        with guestlib.guest(self.tags, hub=True, later=[8]) as g:
            g.run(in_guest("batch-keep-going"), timeout=300, background=True)
            g.wait_file("eight", timeout=240)
            g.plug(8)
            got = judged(g, *g.finish())
            saved = g.tag_state(8)["saved"]
        self.assert_configured(got["batch"]["items"], 9)
        self.assertEqual((saved["id"], saved["network"]), (28, 300))


if __name__ == "__main__":
    unittest.main()
