#!/usr/bin/env python3
"""Runs the benchmark programs of one build, interleaved, and writes a report.

    bench/run_bench.py BUILD_DIR --out DIR [--reps N] [--seconds S] ...
                       [--compare LABEL=COMMIT=BUILD_DIR,...] [--publish]

DIR receives results/*.json, benchmarks.md, benchmarks.png,
benchmarks-scale.png and reliability-load.md / reliability-soak.md (the
generated sections of docs/reliability.md). With --publish the same files
go to docs/ as well; that is refused from a tree with uncommitted changes or
when a program that ran is not part of the commit the report names.

Every figure is a median over the repetitions, every ratio is paired:
computed within one repetition, where the programs compared ran back to back
in a fresh random order, and then reported as the median and the min-max of
those ratios. Every judgement in the prose is computed from the figures.
"""
import os
import sys

# The measurements, the rendering of the pages and the publishing live in the
# package bench/runbench beside this file, one module per part:
#   common, servers              constants, helpers, the server processes
#   roundtrip, scale, transfer,  one module per measurement
#   decoder, reliability, profile
#   render, render_reliability,  the report: docs/benchmarks.md, the plots and
#   plots                        the generated sections of docs/reliability.md
#   publish, cli                 writing and publishing a report, the command line
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from runbench.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
