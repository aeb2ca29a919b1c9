import pytest

from tarnwell import testing


@pytest.fixture(scope="session")
def host_runtime():
    """The host CuPy stand-in, installed as ``cupy`` together with the ONNX
    Runtime binding adapter, for the rest of the session."""
    with testing.host_runtime() as cp:
        yield cp
