"""The modules keep the answers of attribute and name lookups while the dicts they came from
are unchanged. Whatever changes between calls must be seen by the next call."""

import cv2
import pytest

from images import counting_image
from tarnwell.host import cupy as host_cupy


@pytest.fixture
def image():
    return counting_image()


@pytest.fixture
def upscaled(x2_upscaler, image):
    """An upscaler that has run once, so that every lookup has been made and kept."""
    x2_upscaler.get(image)
    return x2_upscaler


def recording(target, seen):
    def wrapper(*args, **kwargs):
        seen.append(target.__name__)
        return target(*args, **kwargs)

    return wrapper


@pytest.mark.parametrize("owner, name", [(cv2, "imencode"), (host_cupy, "asnumpy")], ids=["cv2", "cp"])
def test_rasterpack_sees_an_attribute_replaced_on_its_module(rasterpack_module, image, monkeypatch, owner, name):
    rasterpack_module.rasterpack(image)
    seen = []
    monkeypatch.setattr(owner, name, recording(getattr(owner, name), seen))
    rasterpack_module.rasterpack(image)
    assert seen == [name]


def test_rasterpack_sees_a_flag_replaced_on_cv2(rasterpack_module, image, monkeypatch):
    rasterpack_module.rasterpack(image, ".jpg", 90)
    seen = []
    real = cv2.imencode
    monkeypatch.setattr(cv2, "imencode", lambda ext, img, options: seen.append(options) or real(ext, img, []))
    monkeypatch.setattr(cv2, "IMWRITE_JPEG_QUALITY", 12345)
    rasterpack_module.rasterpack(image, ".jpg", 90)
    assert seen == [[12345, 90]]


def test_get_sees_an_attribute_replaced_between_calls(upscaled, image):
    seen = []
    upscaled.session = _RecordingSession(upscaled.session, seen)
    upscaled.get(image)
    assert seen == [upscaled.io]


class _RecordingSession:
    """The real session, recording the binding each run is given."""

    def __init__(self, real, seen):
        self.real = real
        self.seen = seen

    def run_with_iobinding(self, io):
        self.seen.append(io)
        return self.real.run_with_iobinding(io)


def test_get_sees_a_replaced_instance_dict(upscaled, image):
    seen = []
    state = dict(vars(upscaled), session=_RecordingSession(upscaled.session, seen))
    upscaled.__dict__ = state
    upscaled.get(image)
    assert seen == [state["io"]]


def test_get_sees_a_method_added_to_the_class_later(upscaler_module, x2_model_bytes, image):
    class Late(upscaler_module.ModelEnlarger):
        pass

    late = Late(model_bytes=x2_model_bytes)
    late.get(image)
    marker = object()
    Late.post_process = lambda self, output: marker
    assert late.get(image) is marker
    Late.input_buffer = property(lambda self: None)  # a class attribute now shadows the instance's
    with pytest.raises(AttributeError):
        late.get(image)


def test_get_sees_a_module_global_replaced_between_calls(upscaler_module, upscaled, image, monkeypatch):
    class CupyThatRefuses:
        def __getattr__(self, name):
            raise LookupError(name)

    monkeypatch.setitem(vars(upscaler_module), "cp", CupyThatRefuses())
    with pytest.raises(LookupError):
        upscaled.get(image)
