"""Encoding of device images to image file bytes."""
