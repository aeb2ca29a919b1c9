"""bench/tiled_memory.py runs end to end in its quick mode, so that it cannot rot."""

import json
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_the_tiled_memory_benchmark_reports_every_case(tmp_path):
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "tiled_memory.py"), "--quick", "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)

    assert proc.returncode == 0, f"bench/tiled_memory.py failed:\n{proc.stdout}\n{proc.stderr}"
    report = json.loads((tmp_path / "tiled_memory.json").read_text())
    assert [case["tile"] for case in report["cases"]] == [0, 64, 96]
    assert [case["windows"] for case in report["cases"]] == [1, 16, 9]
    for case in report["cases"]:
        assert case["rss_peak"] >= 0 and case["traced_peak"] > 0 and len(case["times"]) == 1 and case["shapes"] == 1
    assert report["small"]["ratio"] > 0 and report["memory"]["result_bytes"] == 800 * 800 * 3
    assert len(report["growth"]["traced_halves"]) == 2 and report["growth"]["shapes"] == 3
    assert "whole frame" in proc.stdout and "tiled 96x96, overlap 8 (9 windows of 80x80)" in proc.stdout
    conv = report["models"]["conv"]
    assert [case["windows"] for case in conv["alone"]] == [1, 9] and all(case["alone"] for case in conv["alone"])
    assert conv["tiled_ratio"] == pytest.approx(conv["runtime_ratio"] * conv["tiling_code_ratio"])
    assert "model alone, 9 windows of 80x80" in proc.stdout and "the tiling code's" in proc.stdout
    assert "4 frames of 48x48" in proc.stdout and "400x400 x2 uint8" in proc.stdout and "10 frames" in proc.stdout
