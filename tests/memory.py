"""The settled memory that leak checks compare (no onnxruntime needed, so every suite can use it)."""

import gc
import sys
import tracemalloc

from tarnwell import testing

# Empties the type attribute cache; sys._clear_type_cache() warns from 3.14 on.
clear_internal_caches = getattr(sys, "_clear_internal_caches", sys._clear_type_cache)


def settled_memory():
    """Traced memory once queued device work has run and garbage is collected."""
    testing.synchronize()  # queued device work holds memory until it has run
    gc.collect()
    # The type attribute cache keeps up to 4096 attribute names alive. Libraries that look up a
    # freshly made name per call fill it; under ASan, which delays address reuse, that takes long.
    clear_internal_caches()
    return tracemalloc.get_traced_memory()[0]
