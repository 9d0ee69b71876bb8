#!/usr/bin/env python3
"""Fails when a ctest run skipped a test: CI runs every test.

    python3 scripts/check-no-skips.py BUILD_DIR/junit.xml

Reads the JUnit file that `ctest --output-junit junit.xml` wrote and lists
each test that did not run. A skip that only says what the machine lacks
(a file system it may not mount, multicast routing) is reported and allowed;
any other skip, a test not run, or a file holding no test fails.
"""
import sys
import xml.etree.ElementTree as ET

# Skips that depend on the machine's permissions or network, not on our code,
# matched in the test's own skip message.
MACHINE_LIMITS = (
    "no small file system to fill here",
    "no multicast here",
    "no multicast on the loopback here",
)


def main(path):
    try:
        suite = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as error:
        print(f"{path}: no test results ({error})")
        return 1
    cases = suite.findall(".//testcase")
    if not cases:
        print(f"{path}: no test ran")
        return 1
    failing = 0
    for case in cases:
        if case.get("status") == "run" or case.find("failure") is not None:
            continue
        name = case.get("name")
        out = case.findtext("system-out") or ""
        allowed = next((why for why in MACHINE_LIMITS if why in out), None)
        if allowed:
            print(f"skipped, the machine lacks it: {name} ({allowed})")
        else:
            print(f"skipped or not run: {name}")
            failing += 1
    if failing:
        print(f"{failing} test(s) did not run: CI runs every test")
        return 1
    print(f"{path}: all {len(cases)} tests ran")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip())
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
