#!/usr/bin/python3
"""The install's polkit rule, evaluated as polkitd evaluates rules (node stands in for its JavaScript
engine): the active local user may start the agent's service and nothing else; stopping,
restarting, reloading or another unit, and a user of an inactive or remote session, are left to
the default policy (administrators).

argv: the rule file.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

RULES = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
NODE = shutil.which("node") or shutil.which("nodejs")
MANAGE = "org.freedesktop.systemd1.manage-units"
UNIT = "veyra-sysext.service"


def evaluate(cases):
    out = subprocess.run([NODE, os.path.join(HERE, "evaluate_rules.js"), RULES], input=json.dumps(cases),
                         capture_output=True, text=True, timeout=30, check=True)
    return json.loads(out.stdout)


class Rule(unittest.TestCase):
    def setUp(self):
        if not NODE:
            self.skipTest("[needs package] nodejs: the rule's JavaScript was not evaluated")

    def test_only_the_active_local_user_starts_only_the_agents_service(self):
        here = {"user": "alice", "active": True, "local": True}
        cases = [
            ("start, active local session", MANAGE, {"unit": UNIT, "verb": "start"}, here, "yes"),
            ("stop", MANAGE, {"unit": UNIT, "verb": "stop"}, here, None),
            ("restart", MANAGE, {"unit": UNIT, "verb": "restart"}, here, None),
            ("reload", MANAGE, {"unit": UNIT, "verb": "reload"}, here, None),
            ("another unit", MANAGE, {"unit": "ssh.service", "verb": "start"}, here, None),
            ("a unit named like ours", MANAGE, {"unit": "veyra-sysext.service.d", "verb": "start"}, here, None),
            ("inactive session", MANAGE, {"unit": UNIT, "verb": "start"}, dict(here, active=False), None),
            ("remote session", MANAGE, {"unit": UNIT, "verb": "start"}, dict(here, local=False), None),
            ("unit files", "org.freedesktop.systemd1.manage-unit-files", {"unit": UNIT, "verb": "start"}, here, None),
            ("no details", MANAGE, {}, here, None),
        ]
        results = evaluate([{"action": a, "details": d, "subject": s} for _, a, d, s, _ in cases])
        for (name, _, _, _, expected), result in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(result, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
