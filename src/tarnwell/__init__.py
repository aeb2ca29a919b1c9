"""tarnwell: image processing for images that live on an NVIDIA GPU as CuPy arrays.

The native modules load only when imported by name:

    from tarnwell.upscale.model_enlarger import ModelEnlarger
    from tarnwell.io.rasterpack import rasterpack
"""

__version__ = "0.1.0"
