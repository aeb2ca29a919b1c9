"""Red-blue exchange for device images, done on the device."""


def rgb_to_bgr(image):
    """Return a copy of ``image`` with its first and third channels exchanged.

    Works for (H, W, 3) and (H, W, 4) images; alpha stays in place. The swap is
    its own inverse, so it also turns BGR into RGB. A two-dimensional (grey)
    image has nothing to swap and is returned as it is, not copied. Only the
    array's own copy and slice assignment are used, so a CuPy image never
    leaves the device. The input is left unchanged.
    """
    if image.ndim == 2:
        return image
    if image.ndim != 3 or image.shape[2] not in (3, 4):
        raise ValueError(f"expected an (H, W), (H, W, 3) or (H, W, 4) image, got shape {tuple(image.shape)}")
    swapped = image.copy()
    swapped[:, :, 0] = image[:, :, 2]
    swapped[:, :, 2] = image[:, :, 0]
    return swapped
