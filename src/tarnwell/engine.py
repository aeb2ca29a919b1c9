"""A pipelined run of many images through one upscaler.

While image k is in the model, image k+1 is decoded and uploaded and image k-1 is
downloaded and encoded, each step in threads of its own (OpenCV and ONNX Runtime
release the GIL while they work)::

    from tarnwell import engine

    with engine.run(paths, decode=read, upscale=enlarge, encode=pack, device=enlarger.device_id) as outcomes:
        for path, outcome in outcomes:       # in the order of ``paths``
            ...                              # bytes, or the exception that stopped that image

The three stages are the caller's functions, so one engine serves any front end:

``decode(item)``
    The host image (a NumPy array) for ``item``; decoders run side by side. An item
    that needs no model (a video's sound packet, say) returns :class:`Done` instead:
    its outcome, handed to the caller in its place in the order.
``upscale(item, image)``
    A device result for the uploaded device ``image``, made with the model's device
    and the model stream current. One call at a time, in one thread, so one
    ModelEnlarger serves them all.
``encode(item, image)``
    The outcome for ``item`` from the host copy of the result. ``image`` lives in a
    pinned buffer that the engine reuses once encode returns: encode must not keep it.
    Encoders run side by side.

Device work. Each decoder uploads on a stream of its own, the model runs on another
and the download on a third, all on ``device``. A stream hands an image on with an
event that the next stream waits for, so no stage blocks the host to pass one on,
and the download into pinned memory overlaps the model's work on the next image.
The device arrays of an image stay referenced until its download has completed, so
memory freed to one stream's pool is never reused while another stream reads it.
The run starts by synchronising the caller's current stream (the model may have been
used there) and ends by synchronising its own, so the caller can go on with the
same model on any stream.

Bounds. At most ``depth`` items are between being taken from ``items`` and being
handed to the caller; one image waits for the model and one for the download, so
device memory holds about four images at a time, and there are ``encoders + 1``
pinned buffers, each as large as the largest result so far.

Failures. An ``Exception`` from a stage (or from the engine's upload and download
of that image) becomes that image's outcome; the others go on. Anything else (a
``BaseException`` in a stage, an exception from iterating ``items``, the caller
stopping early, a KeyboardInterrupt) stops the run: every thread is joined (a
stage that is running finishes its call first) and the exception reaches the
caller. A generator given as ``items`` is closed in the thread that iterates it.
"""

import itertools
import threading

import numpy

from .utils import cpus as usable_cpus

# How often a waiting caller looks for signals: a Ctrl-C delivered to another thread
# only wakes the main thread's next check.
_POLL_SECONDS = 0.1


def default_workers():
    """``(decoders, encoders)`` for the CPUs this process may use: encoding a result costs the most."""
    cpus = usable_cpus.usable()
    return max(1, cpus // 6), max(1, cpus // 3)


def run(items, *, decode, upscale, encode, device=None, decoders=None, encoders=None, depth=None):
    """Start a pipelined run of ``items`` through the stages (see the module's text).

    ``device`` is the model's device (the current one by default); ``decoders`` and
    ``encoders`` the threads of those stages (default: :func:`default_workers`);
    ``depth`` the items in flight (default: decoders + encoders + 4). Returns a
    :class:`Run`: iterate it for ``(item, outcome)`` in the order of ``items``, and
    close it (or use it as a context manager) when stopping early.
    """
    default_decoders, default_encoders = default_workers()
    decoders = default_decoders if decoders is None else decoders
    encoders = default_encoders if encoders is None else encoders
    depth = decoders + encoders + 4 if depth is None else depth
    for name, value in (("decoders", decoders), ("encoders", encoders), ("depth", depth)):
        if type(value) is not int or value < 1:
            raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    return Run(items, decode, upscale, encode, device, decoders, encoders, depth)


def decode_file(data, *, max_pixels=None, codec_log=None):
    """The command's decode stage: :func:`tarnwell.io.decode.decode` of a file's bytes
    (upright by its EXIF orientation; a header asking for more than ``max_pixels``
    pixels refused first, None: ``DEFAULT_MAX_PIXELS``). What the image libraries
    print meanwhile goes to ``codec_log(text)`` (:func:`tarnwell.failures.fd2_captured`).
    Returns the Decoded: ``image`` and ``icc_profile``."""
    from .failures import fd2_captured
    from .io.decode import DEFAULT_MAX_PIXELS, decode

    with fd2_captured(codec_log):
        return decode(data, max_pixels=DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels)


def upscale_image(enlarger, image, *, ext=".png", tile=512, overlap=16, alpha="model", progress=None,
                  fixed_shape=False):
    """The command's upscale stage: the tiled upscale of device ``image``, made in the
    sample type that an ``ext`` file holds (8- and 16-bit samples keep their depth but in
    JPEG; floats, white at 1.0, give float32 for TIFF and 16 bits otherwise)."""
    from .io.encode import container_of, output_samples
    from .upscale.tiled import upscale

    out_dtype, float_white = output_samples(image.dtype, container_of(ext))
    return upscale(enlarger, image, tile=tile, overlap=overlap, alpha=alpha, progress=progress,
                   out_dtype=out_dtype, float_white=float_white, fixed_shape=fixed_shape)


def encode_image(image, ext=".png", quality=None, *, icc_profile=None, codec_log=None):
    """The command's encode stage: the ``ext`` file's bytes for a result of
    :func:`upscale_image` (host or device), ``quality`` for JPEG (None: the default), the
    ICC profile written where the format keeps it; the image libraries' text goes to
    ``codec_log(text)``."""
    from .failures import fd2_captured
    from .io.encode import encode, float_tiff

    with fd2_captured(codec_log):
        if image.dtype.kind == "f":
            import cupy as cp

            # rasterpack writes integer samples only; OpenCV's TIFF encoder takes float32 as it is.
            return float_tiff(cp.asnumpy(image), ext)
        return encode(image, ext, quality=quality, icc_profile=icc_profile)


class Done:
    """What ``decode`` returns for an item that goes to the caller as it is: ``outcome``
    becomes the item's outcome, with no upload, model or encode."""

    __slots__ = ("outcome",)

    def __init__(self, outcome):
        self.outcome = outcome


class _Closed(Exception):
    """The run is stopping."""


class _Drained(Exception):
    """Every producer of a channel is done and it is empty."""


class _Channel:
    """A bounded queue between stages that stops everyone waiting on it when closed."""

    def __init__(self, capacity, producers=1):
        self._items = []
        self._capacity = capacity
        self._producers = producers
        self._closed = False
        self._ready = threading.Condition()

    def put(self, value):
        with self._ready:
            while len(self._items) >= self._capacity and not self._closed:
                self._ready.wait()
            if self._closed:
                raise _Closed
            self._items.append(value)
            self._ready.notify_all()

    def get(self):
        with self._ready:
            while not self._items and self._producers and not self._closed:
                self._ready.wait()
            if self._closed:
                raise _Closed
            if not self._items:
                raise _Drained
            value = self._items.pop(0)
            self._ready.notify_all()
            return value

    def done(self):
        """One producer has put its last value."""
        with self._ready:
            self._producers -= 1
            self._ready.notify_all()

    def close(self):
        with self._ready:
            self._closed = True
            self._items.clear()
            self._ready.notify_all()


class Run:
    """One pipelined run; made by :func:`run`."""

    def __init__(self, items, decode, upscale, encode, device, decoders, encoders, depth):
        import cupy as cp

        self._cp = cp
        self._decode, self._upscale, self._encode = decode, upscale, encode
        self._depth = depth
        self._device_id = cp.cuda.Device(device).id
        with self._on_device():
            # The model may have been used on the caller's stream: its copies out of the
            # runtime's output block must be done before the model stream's first run.
            cp.cuda.get_current_stream().synchronize()
            self._upload_streams = [cp.cuda.Stream(non_blocking=True) for _ in range(decoders)]
            self._model_stream = cp.cuda.Stream(non_blocking=True)
            self._download_stream = cp.cuda.Stream(non_blocking=True)
        self._todo = _Channel(decoders)
        self._uploaded = _Channel(1, producers=decoders)
        self._modelled = _Channel(1)
        self._downloaded = _Channel(encoders)
        self._buffers = _Channel(encoders + 1)
        for _ in range(encoders + 1):
            self._buffers.put(None)  # allocated when first needed, at the size first needed
        self._channels = (self._todo, self._uploaded, self._modelled, self._downloaded, self._buffers)

        self._state = threading.Condition()
        self._outcomes = {}  # index -> (item, outcome), until the caller takes it
        self._taken = 0  # items handed to the caller
        self._total = None  # items in all, once ``items`` is exhausted
        self._fatal = None
        self._stopping = False
        self._closed = False

        work = [("feed", lambda: self._feed(items))]
        work += [(f"decode-{n}", lambda s=s: self._decode_and_upload(s)) for n, s in enumerate(self._upload_streams)]
        work += [("model", self._model), ("download", self._download)]
        work += [(f"encode-{n}", self._encode_each) for n in range(encoders)]
        self._threads = [threading.Thread(target=self._guarded, args=(body,), name=f"tarnwell-engine-{name}",
                                          daemon=True) for name, body in work]
        try:
            for thread in self._threads:
                thread.start()
        except BaseException:  # a Ctrl-C while starting: none of them may outlive the call
            self._stop()
            for thread in self._threads:
                if thread.ident is not None:
                    thread.join()
            raise

    # --- the caller's side -----------------------------------------------------------

    def __iter__(self):
        return self._results()

    def _results(self):
        try:
            for index in itertools.count():
                with self._state:
                    while not (index in self._outcomes or self._fatal is not None or self._stopping
                               or index == self._total):
                        self._state.wait(_POLL_SECONDS)
                    if self._fatal is not None:
                        raise self._fatal
                    if index not in self._outcomes:
                        return
                    item, outcome = self._outcomes.pop(index)
                    self._taken = index + 1
                    self._state.notify_all()
                yield item, outcome
        finally:
            self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Stop the run: wait for every thread, then for the run's device work."""
        if self._closed:
            return
        self._stop()
        for thread in self._threads:
            thread.join()
        with self._on_device():
            for stream in (*self._upload_streams, self._model_stream, self._download_stream):
                stream.synchronize()
        self._closed = True

    def _on_device(self):
        # A Device keeps the device it replaced, so each thread enters one of its own.
        return self._cp.cuda.Device(self._device_id)

    # --- the threads -----------------------------------------------------------------

    def _stop(self, error=None):
        with self._state:
            if error is not None and self._fatal is None:
                self._fatal = error
            self._stopping = True
            self._state.notify_all()
        for channel in self._channels:
            channel.close()

    def _guarded(self, body):
        try:
            body()
        except (_Closed, _Drained):
            pass
        except BaseException as error:  # noqa: BLE001 - reaches the caller, which re-raises it
            self._stop(error)

    def _finish(self, index, item, outcome):
        with self._state:
            self._outcomes[index] = (item, outcome)
            self._state.notify_all()

    def _feed(self, items):
        iterator = None
        try:
            iterator = iter(items)
            index = 0
            while True:
                # An item is taken only once there is room for it: a lazy source is read no further ahead.
                with self._state:
                    while index - self._taken >= self._depth and not self._stopping:
                        self._state.wait()
                    if self._stopping:
                        return
                try:
                    item = next(iterator)
                except StopIteration:
                    break
                self._todo.put((index, item))
                index += 1
            with self._state:
                self._total = index
                self._state.notify_all()
        finally:
            self._todo.done()
            # A generator left part way is closed here, in the thread that ran it, not when collected.
            close = getattr(iterator, "close", None)
            if close is not None:
                close()

    def _decode_and_upload(self, stream):
        cp = self._cp
        try:
            with self._on_device(), stream:
                while True:
                    index, item = self._todo.get()
                    try:
                        decoded = self._decode(item)
                        if isinstance(decoded, Done):
                            self._finish(index, item, decoded.outcome)
                            continue
                        image = cp.asarray(decoded)
                        uploaded = stream.record()
                    except Exception as error:  # noqa: BLE001 - that image's outcome
                        self._finish(index, item, error)
                        continue
                    self._uploaded.put((index, item, image, uploaded))
        finally:
            self._uploaded.done()

    def _model(self):
        stream = self._model_stream
        try:
            with self._on_device(), stream:
                while True:
                    index, item, image, uploaded = self._uploaded.get()
                    try:
                        stream.wait_event(uploaded)
                        result = self._upscale(item, image)
                        if not isinstance(result, self._cp.ndarray):
                            raise TypeError(f"upscale gave {type(result).__name__}, not a device array")
                        modelled = stream.record()
                    except Exception as error:  # noqa: BLE001 - that image's outcome
                        stream.synchronize()  # its queued work may still read the image
                        self._finish(index, item, error)
                        continue
                    self._modelled.put((index, item, result, image, modelled))
        finally:
            self._modelled.done()

    def _download(self):
        stream = self._download_stream
        try:
            with self._on_device(), stream:
                while True:
                    index, item, result, image, modelled = self._modelled.get()
                    buffer = self._buffers.get()
                    try:
                        stream.wait_event(modelled)
                        if buffer is None or buffer.nbytes < result.nbytes:
                            buffer = _pinned(result.nbytes)
                        host = buffer[:result.nbytes].view(result.dtype).reshape(result.shape)
                        result.get(stream=stream, out=host)  # waits for the stream: the copy is complete
                    except Exception as error:  # noqa: BLE001 - that image's outcome
                        stream.synchronize()
                        self._buffers.put(buffer)
                        self._finish(index, item, error)
                        continue
                    del result, image  # their memory may be reused now
                    self._downloaded.put((index, item, host, buffer))
        finally:
            self._downloaded.done()

    def _encode_each(self):
        while True:
            index, item, host, buffer = self._downloaded.get()
            try:
                outcome = self._encode(item, host)
            except Exception as error:  # noqa: BLE001 - that image's outcome
                outcome = error
            del host
            self._buffers.put(buffer)
            self._finish(index, item, outcome)


def _pinned(nbytes):
    import cupyx

    return cupyx.empty_pinned((nbytes,), numpy.uint8)
