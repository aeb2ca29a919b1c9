"""Prints, one a line, the package's own requirements and those of the extras named on the command
line, as pyproject.toml declares them: the ones whose markers hold on the running interpreter, the
markers left out. tools/version_run.sh installs that list, package by package where one has no wheel
for the interpreter, which pip cannot do for `.[extras]`. Needs packaging (and tomli before 3.11),
which scikit-build-core brings. Usage: python tools/requirements.py EXTRA..."""
import sys

try:
    import tomllib
except ModuleNotFoundError:
    import tomli as tomllib
from packaging.requirements import Requirement

with open("pyproject.toml", "rb") as file:
    project = tomllib.load(file)["project"]
lines = project["dependencies"] + [line for extra in sys.argv[1:] for line in project["optional-dependencies"][extra]]
wanted = []
for line in lines:
    requirement = Requirement(line)
    if requirement.marker is None or requirement.marker.evaluate():
        requirement.marker = None
        if str(requirement) not in wanted:
            wanted.append(str(requirement))
print("\n".join(wanted))
