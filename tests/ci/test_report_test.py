#!/usr/bin/python3
"""scripts/test-report.py on the reports of a made-up suite: every skipped test listed with its
reason, and a failure exactly when a skip names root, namespaces, a display or a package of the
setup script as what it needs.

argv: the script."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1)

GTEST_REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" name="AllTests">
  <testsuite name="Files" tests="3">
    <testcase name="Ran" status="run" result="completed" classname="Files" />
    <testcase name="AsRoot" status="run" result="skipped" classname="Files">
      <skipped message="/src/FileTest.cpp:67&#x0A;{reason}"><![CDATA[/src/FileTest.cpp:67
{reason}]]></skipped>
    </testcase>
    <testcase name="Other" status="run" result="skipped" classname="Files">
      <skipped message="/src/FileTest.cpp:80&#x0A;a single CPU"><![CDATA[/src/FileTest.cpp:80
a single CPU]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
"""

CTEST_REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="2" failures="0" disabled="0" skipped="1">
  <testcase name="rule_tests" classname="rule_tests" time="1" status="notrun">
    <skipped message="Test skipped"/>
    <system-out>ok (skipped 'node is not installed')</system-out>
  </testcase>
  <testcase name="passing_tests" classname="passing_tests" time="1" status="run">
    <system-out>ok</system-out>
  </testcase>
</testsuite>
"""


def report(reason):
    with tempfile.TemporaryDirectory() as build:
        os.makedirs(os.path.join(build, "test-reports"))
        with open(os.path.join(build, "test-reports", "file_tests.xml"), "w") as f:
            f.write(GTEST_REPORT.format(reason=reason))
        with open(os.path.join(build, "ctest-report.xml"), "w") as f:
            f.write(CTEST_REPORT)
        return subprocess.run([sys.executable, SCRIPT, build], capture_output=True, text=True, timeout=30)


class TestReport(unittest.TestCase):
    def test_every_skip_is_listed_and_only_a_missing_root_namespace_display_or_package_fails(self):
        for reason, fails in [("root reads every file", False),
                              ("the kernel does not coalesce received datagrams (UDP_GRO)", False),
                              ("[needs root] for network namespaces", True),
                              ("[needs namespaces] unshare refused", True),
                              ("[needs display] no X server", True),
                              ("[needs package] python3-cryptography", True)]:
            with self.subTest(reason=reason):
                result = report(reason)
                self.assertEqual(result.returncode, 1 if fails else 0, result.stdout + result.stderr)
                self.assertIn("skipped: file_tests Files.AsRoot: %s\n" % reason, result.stdout)
                self.assertIn("skipped: file_tests Files.Other: a single CPU\n", result.stdout)
                self.assertIn("skipped: rule_tests: node is not installed\n", result.stdout)
                self.assertIn("3 skipped", result.stdout)
                self.assertEqual("file_tests Files.AsRoot" in result.stderr, fails, result.stderr)


if __name__ == "__main__":
    unittest.main()
