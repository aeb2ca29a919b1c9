# Type stub for the native module tarnwell.io.rasterpack.
from typing import Any

# A CuPy device array; Any, so that type checking works where cupy is not installed.
_DeviceImage = Any

def rasterpack(image: _DeviceImage, ext: str = ".png", param: int = -1, swap_rb: bool = False) -> bytes:
    """Encode a device image as the bytes of a PNG, JPEG or TIFF file.

    The format is the first of JPEG ("jpg", "jpeg"), PNG ("png") and TIFF ("tiff", "tif") whose
    name occurs in the lower-cased ``ext``. ``param`` -1 takes the format's default: JPEG
    quality 100, PNG compression 3, TIFF compression 5 (LZW). Raises ValueError for an
    unsupported ``ext`` and RuntimeError when OpenCV cannot encode the image.
    """
