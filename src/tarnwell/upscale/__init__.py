"""Upscaling of device images with ONNX super-resolution models."""
