"""The report of `make versions`: each version's quick benchmark table, which test files ran where
a dependency has no wheel, and last one row per CPython (build, smoke test, tests passed/skipped/
xfailed/failed, benchmark). Usage: python version_report.py RESULTS_DIR (one folder per version, written by
tools/version_run.sh). Exits 1 when a version that is present lacks a result."""
import collections
import pathlib
import sys
import xml.etree.ElementTree as ET


def test_counts(junit):
    """{test file: Counter(passed=, skipped=, xfailed=, failed=)} from a pytest junit file."""
    files = collections.defaultdict(collections.Counter)
    for case in ET.parse(junit).iter("testcase"):
        # classname is the dotted module path and the class if any (tests.test_x.TestY); a module
        # skipped at collection has none, and its name is the module path.
        parts = (case.get("classname") or case.get("name", "?")).split(".")
        name = "/".join(parts[:2]) + ".py"
        outcome = "passed"
        for child in case:
            if child.tag == "skipped":
                outcome = "xfailed" if child.get("type") == "pytest.xfail" else "skipped"
            elif child.tag in ("failure", "error"):
                outcome = "failed"
        files[name][outcome] += 1
    return files


def main(results):
    rows, benches, details, complete = [], [], [], True
    for folder in sorted(pathlib.Path(results).iterdir(), key=lambda p: tuple(map(int, p.name.split(".")))):
        if (folder / "absent").exists():
            rows.append([folder.name, "-", (folder / "absent").read_text().strip(), "", "", "", "", "", "", ""])
            continue
        status = dict(line.split("=", 1) for line in (folder / "status").read_text().splitlines() if "=" in line)
        build = status.get("build", "not run")
        if build == "ok":
            build = f"ok, {status.get('warnings', '?')} warnings"
        totals = collections.Counter()
        junit = folder / "junit.xml"
        files = test_counts(junit) if junit.exists() else {}
        for counts in files.values():
            totals.update(counts)
        if status.get("build") != "ok" or not junit.exists():
            complete = False
        missing = status.get("missing", "").split()
        rows.append([folder.name, status.get("python", "?"), build, status.get("smoke", "not run"),
                     str(totals["passed"]), str(totals["skipped"]), str(totals["xfailed"]), str(totals["failed"]),
                     status.get("bench", "not run"), f"{status.get('seconds', '?')} s"])
        if missing:
            ran = [f"{name} ({counts['passed']})" for name, counts in sorted(files.items()) if counts["passed"]]
            skipped = [name for name, counts in sorted(files.items()) if not counts["passed"]]
            details.append(f"{folder.name}: no wheel for {', '.join(missing)}; tests that need "
                           f"{'it' if len(missing) == 1 else 'them'} skipped.\n"
                           f"  ran (passed): {', '.join(ran) or 'none'}\n"
                           f"  skipped whole: {', '.join(skipped) or 'none'}")
        bench = folder / "bench.log"
        if status.get("bench") == "ok" and bench.exists():
            table = [line for line in bench.read_text().splitlines() if not line.startswith("Wrote ")]
            benches.append(f"{folder.name} quick benchmark round:\n" + "\n".join(table).strip("\n"))

    header = ["version", "python", "build", "smoke", "passed", "skipped", "xfailed", "failed", "bench", "time"]
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    # The table comes last, where a reader of the log looks first.
    for block in benches + details:
        print("\n" + block)
    print("\nmake versions summary")
    for row in [header, ["-" * w for w in widths], *rows]:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
