"""The benchmark run behind scripts/bench.sh; bench/run_bench.py is its entry point."""
