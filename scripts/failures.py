#!/usr/bin/env python3
"""Prints the failed tests of CTest JUnit files, each with the few lines of
its output that say why (a GoogleTest failure, a sanitizer's report, or the
last lines), so that the end of a long run's log names what failed.

usage: failures.py TITLE FILE.xml [FILE.xml ...]
A test that failed in one file and passed in a later one (a rig test run once
more) is named as such."""
import re
import sys
import xml.etree.ElementTree as ET

MAX_LINES_PER_TEST = 8
MAX_TESTS = 12

WHY = re.compile(r"(: Failure$|^Expected|^  Actual|^Value of|^Which is|ERROR: \w*Sanitizer|^SUMMARY: |"
                 r"runtime error|Segmentation|Aborted|terminate called|Timeout|timed out)")


def why_lines(out):
    lines = [l.rstrip() for l in (out or "").splitlines() if l.strip()]
    picked = [l for l in lines if WHY.search(l)]
    return (picked or lines[-4:])[:MAX_LINES_PER_TEST]


def main():
    title, files = sys.argv[1], sys.argv[2:]
    last = {}  # name -> (status, time, output), the last run of each test wins
    first_failed = set()
    for f in files:
        try:
            root = ET.parse(f).getroot()
        except (OSError, ET.ParseError):
            continue
        for case in root.iter("testcase"):
            name = case.get("name", "?")
            failed = case.get("status") == "fail" or case.find("failure") is not None
            out = case.findtext("system-out") or ""
            last[name] = (failed, case.get("time", "?"), out)
            if failed:
                first_failed.add(name)
    failed = [n for n, v in last.items() if v[0]]
    passed_again = sorted(n for n in first_failed if not last[n][0])
    if not failed and not passed_again:
        return
    print(f"== {title}: {len(failed)} failed" +
          (f", {len(passed_again)} passed when run again" if passed_again else ""))
    for n in failed[:MAX_TESTS]:
        _, secs, out = last[n]
        print(f"   FAILED {n} ({float(secs):.1f} s)" if secs.replace('.', '', 1).isdigit() else f"   FAILED {n}")
        for l in why_lines(out):
            print("      " + l[:160])
    if len(failed) > MAX_TESTS:
        print(f"   ... and {len(failed) - MAX_TESTS} more")
    for n in passed_again:
        print(f"   passed when run again: {n}")


if __name__ == "__main__":
    main()
