# Sourced by tools/check.sh and tools/version_run.sh: the part of the suite that runs under the
# sanitizers and on every CPython. `make test` runs the whole suite once; these runs take every test
# of the extension modules (marker native) and the quick tests of the Python layers, and leave out
# what only repeats the command's end-to-end runs, the package index's answers and Ray's scheduling.
SUBSET_MARKERS="not ray and (not slow or native)"
