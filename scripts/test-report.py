#!/usr/bin/env python3
"""Lists the tests a suite skipped, and fails when one of them skipped for want of root, network
namespaces, a display or a package of the setup script.

argv: the build tree of the suite (build/default). Reads the GoogleTest reports of its test programs
(test-reports/<test>.xml, written by every program veyra_test registers) and the CTest report of the
run (ctest-report.xml, from ctest --output-junit), which holds the tests CTest itself counted as
skipped (a SKIP_REGULAR_EXPRESSION match).

A test skipped for want of a prerequisite names it first in its reason: "[needs root] ...",
"[needs namespaces] ...", "[needs display] ...", "[needs package] ..." (a Debian package that
scripts/setup.sh installs, or a program of one that would not start). CI runs as root, with Xvfb,
the lab and the desktop packages installed (setup.sh runs first), so there such a skip is a
prerequisite that went missing: a failure, not a pass. Every other skip (a feature this machine's
kernel lacks, a sanitizer preset, too few CPUs, a test that needs a non-root user) is listed only.
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

FAILING_NEEDS = ("root", "namespaces", "display", "package")
MARK = re.compile(r"\[needs ([a-z ]+)\]")


def reason_of(element):
    """The skip's reason without GoogleTest's leading "file:line" line."""
    text = element.get("message") or element.text or ""
    lines = [line for line in text.splitlines() if line.strip()]
    if lines and re.match(r"^\S+:\d+$", lines[0].strip()):
        lines = lines[1:]
    return " ".join(line.strip() for line in lines) or "(no reason given)"


def gtest_skips(build):
    """(test, case, reason) of each skipped GoogleTest case."""
    found = []
    for path in sorted(glob.glob(os.path.join(build, "test-reports", "*.xml"))):
        test = os.path.splitext(os.path.basename(path))[0]
        try:
            root = ElementTree.parse(path).getroot()
        except ElementTree.ParseError as error:
            found.append((test, "(report)", "unreadable report %s: %s" % (path, error)))
            continue
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if skipped is None and case.get("result") != "skipped":
                continue
            name = "%s.%s" % (case.get("classname", "?"), case.get("name", "?"))
            found.append((test, name, reason_of(skipped) if skipped is not None else "(no reason given)"))
    return found


def ctest_skips(build):
    """(test, "", reason) of each test CTest counted as skipped."""
    path = os.path.join(build, "ctest-report.xml")
    if not os.path.exists(path):
        return []
    found = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        reason = skipped.get("message") or "skipped"
        # The program's own words: the last line that says why (Python's unittest: "skipped '...'").
        output = case.findtext("system-out") or ""
        said = re.findall(r"skipped '([^']*)'", output)
        if said:
            reason = "; ".join(dict.fromkeys(said))
        found.append((case.get("name", "?"), "", reason))
    return found


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: test-report.py <build tree>\n")
        return 2
    build = sys.argv[1]
    skips = gtest_skips(build) + ctest_skips(build)
    failing = []
    for test, case, reason in skips:
        needs = [need for need in MARK.findall(reason) if need in FAILING_NEEDS]
        where = "%s %s" % (test, case) if case else test
        print("skipped: %s: %s" % (where, reason))
        if needs:
            failing.append((where, needs))
    print("%d skipped in %s" % (len(skips), build))
    for where, needs in failing:
        sys.stderr.write("error: %s skipped for want of %s, which this machine must provide\n" %
                         (where, " and ".join(needs)))
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
