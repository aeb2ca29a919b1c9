"""Stand-ins that record what the code under test does with them, onnxruntime over the real one.

The constructor's stand-ins log each use into one shared event list, so that a test can read the
order of everything it did.
"""

import onnxruntime

# How the upscaler's first attempt builds its session options, as logged here.
FIRST_OPTIONS = [
    ("SessionOptions",),
    ("set", "log_severity_level", 4),
    ("set", "enable_mem_pattern", True),
    ("set", "enable_cpu_mem_arena", True),
    ("set", "graph_optimization_level", onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL),
    ("add_session_config_entry", "session.disable_prepacking", "1"),
]


class RecordingOptions:
    """SessionOptions that logs its settings and applies them to a real one."""

    def __init__(self, events):
        object.__setattr__(self, "_events", events)
        object.__setattr__(self, "real", onnxruntime.SessionOptions())

    def __setattr__(self, name, value):
        self._events.append(("set", name, value))
        setattr(self.real, name, value)

    def add_session_config_entry(self, key, value):
        self._events.append(("add_session_config_entry", key, value))
        self.real.add_session_config_entry(key, value)


class Recorder:
    """`real` seen through, each method call logged into `log` before it is forwarded, or answered
    by `replace[name]` instead: as (name, args, kwargs), or as (name,) without `with_arguments`.
    `names` limits what is logged; with `log` None nothing is kept."""

    def __init__(self, real, log=None, names=None, replace=None, with_arguments=True):
        self.real = real
        self._log = log
        self._names = names
        self._replace = replace or {}
        self._with_arguments = with_arguments

    def __getattr__(self, name):
        if name in self._replace:
            method = self._replace[name]
        else:
            method = getattr(self.real, name)
            if not callable(method) or (self._names is not None and name not in self._names):
                return method

        def call(*args, **kwargs):
            if self._log is not None:
                self._log.append((name, args, kwargs) if self._with_arguments else (name,))
            return method(*args, **kwargs)

        return call


class RecordingRuntime:
    """The part of onnxruntime the constructor uses, over the real runtime.

    Successive InferenceSession calls raise the exceptions of `failures` in turn
    (None: create a real session); later calls create real sessions.
    """

    GraphOptimizationLevel = onnxruntime.GraphOptimizationLevel

    def __init__(self, events, failures=(), replies=None):
        self.events = events
        self.failures = list(failures)
        self.replies = replies or {}
        self.options = []
        self.calls = []  # (args, kwargs) of each InferenceSession call
        self.sessions = []

    def SessionOptions(self):
        self.events.append(("SessionOptions",))
        self.options.append(RecordingOptions(self.events))
        return self.options[-1]

    def InferenceSession(self, *args, **kwargs):
        self.events.append(("InferenceSession",))
        self.calls.append((args, kwargs))
        failure = self.failures.pop(0) if self.failures else None
        if failure is not None:
            raise failure
        options = kwargs["sess_options"].real
        real = onnxruntime.InferenceSession(
            args[0], sess_options=options, providers=kwargs["providers"], provider_options=kwargs["provider_options"])
        self.sessions.append(Recorder(real, self.events, replace=self.replies, with_arguments=False))
        return self.sessions[-1]


class RecordingModule:
    """Attribute reads of a module (as `cp`), logged as ("cp", name)."""

    def __init__(self, target, events, label):
        self._target, self._events, self._label = target, events, label

    def __getattr__(self, name):
        self._events.append((self._label, name))
        return getattr(self._target, name)


class LineSink:
    """sys.stdout that logs each printed text as ("print", text); it raises
    `error` instead for a text that starts with `fail_on`."""

    def __init__(self, events, fail_on=None, error=None):
        self.events, self.fail_on, self.error = events, fail_on, error
        self.text = ""

    def write(self, text):
        if self.fail_on is not None and text.startswith(self.fail_on):
            raise self.error
        self.text += text
        if text != "\n":
            self.events.append(("print", text))
        return len(text)

    def flush(self):
        pass


class FlakyRuntime:
    """onnxruntime whose session creation raises a new `error(text)` while the
    providers include CUDA: the first attempt fails, a CPU-only retry works."""

    def __init__(self, error, text=""):
        self.error, self.text = error, text

    def __getattr__(self, name):
        return getattr(onnxruntime, name)

    def InferenceSession(self, model, **kwargs):
        if "CUDAExecutionProvider" in kwargs["providers"]:
            raise self.error(self.text)
        return onnxruntime.InferenceSession(model, **kwargs)
