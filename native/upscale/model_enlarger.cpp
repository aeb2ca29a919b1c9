// tarnwell.upscale.model_enlarger: the ModelEnlarger class, which upscales a device image
// with an ONNX model through ONNX Runtime's IO binding. Every pixel stays on the device.
#include "calls.hpp"
#include "context.hpp"
#include "function.hpp"
#include "module.hpp"
#include "values.hpp"

namespace {

using tw::Call;
using tw::Ref;
using tw::call1;
using tw::call_method0;
using tw::call_method1;
using tw::compare;
using tw::compare_int;
using tw::count;
using tw::getattr;
using tw::item;
using tw::new_list;
using tw::setattr;
using tw::shapes_differ;

// Traceback lines of the module's statements: module level, definition lines, then the
// statements of each method body in order.
namespace line {
// module_exec hands these to record.fail_init when a module-level step fails, and make_class
// returns kCreateClass through its failed_line argument. They are line numbers to report, not an
// execution order: kTestDict is 1 although the `__test__` dict is bound last.
constexpr int kImportCupy = 1;
constexpr int kImportOnnxruntime = 2;
constexpr int kCreateClass = 5;
constexpr int kTestDict = 1;

// The definition lines (kInit, kEnsureBuffers, kPreProcess, kPostProcess, kGet) do double duty.
// make_class reports them when a method cannot be made, and the number that closes a kMethods
// entry is mostly the next method's definition line minus one, as 124 - 1 = 123 for `__init__`.
// Moving one therefore moves the end of the method before it.
constexpr int kInit = 12;
constexpr int kInitDeviceId = 28;
constexpr int kInitProviders = 29;
constexpr int kInitDefaultProviderOptions = 31;
constexpr int kInitProviderOptions = 33;
constexpr int kInitSessionOptions = 36;
constexpr int kInitLogSeverity = 37;
constexpr int kInitMemPattern = 38;
constexpr int kInitCpuMemArena = 39;
constexpr int kInitOptimizationLevel = 40;
constexpr int kInitDisablePrepacking = 41;
constexpr int kInitModelRequired = 46;
constexpr int kInitOpenModel = 47;
constexpr int kInitReadModel = 48;
constexpr int kInitCallerDevice = 50;  // the current device, put back once the session exists
constexpr int kInitCreateSession = 52;
constexpr int kInitTestError = 59;
constexpr int kInitPrintDetected = 64;
constexpr int kInitPrintAttempting = 65;
constexpr int kInitCpuProviders = 67;
constexpr int kInitCpuProviderOptions = 68;
constexpr int kInitRelaxedOptions = 70;
constexpr int kInitRelaxedLogSeverity = 71;
constexpr int kInitRelaxedOptimizationLevel = 72;
constexpr int kInitRelaxedDisablePrepacking = 73;
// recover_session reports this line for the message that the retry failed too, and this line plus
// one, 87, for the four suggestion texts together.
constexpr int kInitRetryFailed = 86;  // first of the printed suggestions
constexpr int kInitUnresolved = 91;
constexpr int kInitRestoreDevice = 95;
constexpr int kInitInputName = 96;
constexpr int kInitOutputName = 97;
constexpr int kInitIoBinding = 98;
constexpr int kInitDtypeMap = 101;
// init_body counts up from this value: 109 for input_buffer, 110 for output_buffer, 111 for
// last_input_shape and 112 for binding_configured. The four numbers must stay free, which is why
// the next constant starts at 113.
constexpr int kInitBufferState = 109;
constexpr int kInitActiveProviders = 113;  // the binding device, after the buffer state
constexpr int kInitProviderTest = 114;
constexpr int kInitCudaDevice = 115;
constexpr int kInitWarnHostMemory = 117;
constexpr int kInitCpuDevice = 118;
constexpr int kInitHostBuffer = 119;
constexpr int kInitBoundInput = 120;
constexpr int kInitCallLock = 121;

constexpr int kEnsureBuffers = 124;
constexpr int kEnsureShapeLength = 130;
constexpr int kEnsureChannels = 131;
constexpr int kEnsureProcessedShape = 132;
constexpr int kEnsureBufferTest = 133;
constexpr int kEnsureAllocate = 135;  // `with cp.cuda.Device(self.device_id): ...` on the one line
constexpr int kEnsureClearBinding = 136;
constexpr int kEnsureHostBuffer = 137;  // the host twin of the input buffer, on the "cpu" path

constexpr int kPreProcess = 138;
constexpr int kPreEnsureBuffers = 150;
constexpr int kPreAssert = 152;
constexpr int kPreTestBgr = 154;
constexpr int kPreBgrCopy = 155;  // planes 0, 1, 2 on 155, 156, 157
constexpr int kPreTestBgra = 158;
constexpr int kPreBgraCopy = 159;  // 159, 160, 161
constexpr int kPreTestGrey = 162;
constexpr int kPreGreyCopy = 163;  // 163, 164, 165
constexpr int kPreUnsupported = 167;
constexpr int kPreReturn = 170;

constexpr int kPostProcess = 173;
constexpr int kPostNeededShape = 184;
constexpr int kPostBufferTest = 185;
constexpr int kPostAllocate = 187;  // under the model's device, as line 135
constexpr int kPostCopy = 189;  // channels 0, 1, 2 on 189, 190, 191
constexpr int kPostExtraChannels = 192;
constexpr int kPostReturn = 194;

constexpr int kGet = 197;
constexpr int kGetLockAndDevice = 206;  // `with self.call_lock, cp.cuda.Device(self.device_id):`
constexpr int kGetPreProcess = 207;
constexpr int kGetHostCopy = 208;  // "cpu" path: input buffer to host_input_buffer
constexpr int kGetBindingTest = 209;
constexpr int kGetClearInputs = 210;
constexpr int kGetClearOutputs = 211;
constexpr int kGetBindInput = 212;
constexpr int kGetBindOutput = 220;
constexpr int kGetLastInputShape = 225;
constexpr int kGetBindingConfigured = 226;
constexpr int kGetWaitForStream = 227;
constexpr int kGetRun = 228;
constexpr int kGetOutputs = 230;
constexpr int kGetOutputShape = 231;
constexpr int kGetOutputType = 232;
constexpr int kGetOutputPointer = 233;
constexpr int kGetDtype = 235;
constexpr int kGetUnownedMemory = 238;
constexpr int kGetMemoryPointer = 239;
constexpr int kGetWrapOutput = 240;
constexpr int kGetUploadOutput = 241;  // "cpu" path: the host output to the device
constexpr int kGetPostProcess = 242;
}  // namespace line

// Interned names of attributes, methods, keywords and module globals.
#define TW_NAMES(X)                                                                                         \
    X(cp) X(onnxruntime) X(device_id) X(provider_options) X(providers) X(session) X(input_name)           \
    X(output_name) X(io) X(dtype_map) X(input_buffer) X(output_buffer) X(last_input_shape)                \
    X(binding_configured) X(SessionOptions) X(log_severity_level) X(enable_mem_pattern)                   \
    X(enable_cpu_mem_arena) X(graph_optimization_level) X(GraphOptimizationLevel) X(ORT_ENABLE_ALL)       \
    X(ORT_DISABLE_ALL) X(add_session_config_entry) X(InferenceSession) X(get_inputs) X(get_outputs)       \
    X(io_binding) X(name) X(read) X(lower) X(float32) X(float16) X(float64) X(int32) X(int64) X(uint8)     \
    X(empty) X(shape) X(ndim) X(dtype) X(data) X(ptr) X(cuda) X(UnownedMemory) X(MemoryPointer)           \
    X(ndarray) X(get) X(_ensure_buffers) X(pre_process) X(post_process) X(clear_binding_inputs)           \
    X(clear_binding_outputs) X(bind_input) X(bind_output) X(run_with_iobinding) X(data_type) X(data_ptr)  \
    X(__enter__) X(__exit__) X(cupy) X(ModelEnlarger) X(__test__) X(get_providers) X(binding_device)       \
    X(host_input_buffer) X(get_current_stream) X(synchronize) X(Device) X(asnumpy) X(asarray) X(ctypes)     \
    X(numpy) X(out) X(bound_input) X(call_lock) X(acquire) X(release) X(runtime) X(getDevice) X(setDevice)

// Everything the module keeps, made once by exec and never changed after: the module record,
// interned names, fixed texts, numbers and index tuples, keyword tuples and the built-ins.
struct ModuleState {
    tw::ModuleRecord record{"model_enlarger", "tarnwell.upscale.model_enlarger", "upscale/model_enlarger"};

    // TW_NAMES is expanded twice: here into one null pointer per name, and in make_constants into
    // the code that interns the text of the same spelling. Adding a name to the list is enough to
    // get both, and a member can never hold a text that differs from its own name.
    struct Names {
#define TW_DECLARE(n) PyObject* n = nullptr;
        TW_NAMES(TW_DECLARE)
#undef TW_DECLARE
    } name;

    struct Texts {
        // These two texts are also passed as `device_type` to both bind calls, so they have to be
        // device names that ONNX Runtime knows as well as values that binding_on_host can compare.
        PyObject* cuda = nullptr;  // the binding devices, kept in `binding_device`
        PyObject* cpu = nullptr;
        PyObject* cuda_provider = nullptr;
        PyObject* cpu_provider = nullptr;
        PyObject* rb = nullptr;
        PyObject* empty = nullptr;
        PyObject* prepacking_key = nullptr;
        PyObject* prepacking_value = nullptr;
        // All three must be lower case, because is_type_inconsistency looks for them in the
        // lowered error message.
        PyObject* type_error = nullptr;  // the three texts of the type-inconsistency test
        PyObject* layernormalization = nullptr;
        PyObject* bound_to_different_types = nullptr;
        PyObject* msg_detected = nullptr;  // the recovery path's printed lines
        PyObject* msg_attempting = nullptr;
        PyObject* msg_loaded = nullptr;
        PyObject* msg_cpu_failed = nullptr;
        PyObject* msg_suggestions[4] = {};
        PyObject* msg_unresolved = nullptr;
        // Paired by position with dtype_names in init_body: entry 0, "tensor(float)", goes with
        // float32, and entry 2, "tensor(double)", with float64. Changing the order on one side
        // alone would make the output memory be read with the wrong element type.
        PyObject* dtype_keys[6] = {};  // the element-type texts of dtype_map
    } text;

    struct Numbers {
        PyObject* zero = nullptr;
        PyObject* one = nullptr;
        PyObject* two = nullptr;
        PyObject* three = nullptr;
        PyObject* four = nullptr;
        PyObject* minus_one = nullptr;
        // ONNX Runtime's severities run from 0 (verbose) to 4 (fatal), so with this value a
        // session logs fatal messages and nothing below them.
        PyObject* fatal_log_level = nullptr;  // 4
    } number;

    struct Indices {
        // An index of the first kind picks batch entry 0 and plane k of an (N, C, H, W) array; one
        // of the second kind picks channel k of an (H, W, C) array. Both give a two-dimensional
        // (H, W) selection, so one can be assigned to the other without a transpose.
        PyObject* plane[3] = {};    // (0, k)
        PyObject* channel[3] = {};  // (:, :, k)
    } index;

    struct Keywords {
        PyObject* dtype = nullptr;
        // In a vectorcall the keyword values follow the positional arguments in the order of the
        // name tuple. The order in these tuples must therefore match the argument arrays at the
        // call sites: a swap here would pass, say, the shape as the element type without any error
        // at the call itself.
        PyObject* bind_input = nullptr;   // name, device_type, device_id, element_type, shape, buffer_ptr
        PyObject* bind_output = nullptr;  // name, device_type, device_id
        PyObject* session = nullptr;      // sess_options, providers, provider_options
        PyObject* ndarray = nullptr;      // shape, dtype, memptr
        PyObject* out = nullptr;
    } keywords;

    // Defaults line up with the last parameters, so these four belong to model_path, model_bytes,
    // device_id and provider_options. `self` has none.
    PyObject* init_defaults = nullptr;  // (None, None, 0, None)

    // Taken from the builtins once, at exec.
    struct Builtins {
        PyObject* ValueError = nullptr;
        PyObject* open = nullptr;
        PyObject* print = nullptr;
        PyObject* RuntimeError = nullptr;
        PyObject* AssertionError = nullptr;
        PyObject* RuntimeWarning = nullptr;
    } builtin;

    PyObject* rlock_type = nullptr;  // _thread.RLock, taken at exec

    bool ready = false;  // the constants exist (a failed import runs exec again)
};
// One object serves all functions of this module. The method bodies use its members without null
// checks, which holds because module_exec makes the class only after make_constants and
// take_builtins have both succeeded.
ModuleState state;

// ---- small call helpers -------------------------------------------------------------------

// args[0].name(*args[1:nargs]), the method looked up on the object itself as Python does.
inline Ref call_method(PyObject* name, PyObject* const* args, size_t nargs) {
    // nargs counts the receiver, so a method with one argument is called with 2. Because the
    // lookup starts at the object, a subclass that overrides pre_process, post_process or
    // _ensure_buffers gets its own version called from here.
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, nullptr));
}

inline Ref global(PyObject* name) { return state.record.global(name); }

inline Ref global_attr(PyObject* name, PyObject* attr) { return state.record.global_attr(name, attr); }

// `cp.<attr>(arg)`, both looked up at the moment of the call.
inline Ref call_global1(PyObject* attr, PyObject* arg) {
    Ref callable = global_attr(state.name.cp, attr);
    return callable ? call1(callable.get(), arg) : nullptr;
}

// `with cp.cuda.Device(self.device_id): assign()`. What `assign` allocates lives on the device
// the session runs on, whichever device is current. Returns 0, or -1 with an exception set.
template <typename Body>
tw::WithOutcome run_on_model_device(PyObject* self, Body&& body) {
    // Each step runs only if the one before it gave a value, so the first exception is the one
    // that stays set. A device object that cannot be made is reported as kEnterFailed, like a
    // failing `__enter__`, and in that case the body has not run. The device number is read from
    // the instance on each use, not remembered.
    Ref cuda = global_attr(state.name.cp, state.name.cuda);
    Ref device_type = cuda ? getattr(cuda.get(), state.name.Device) : nullptr;
    Ref device_id = device_type ? getattr(self, state.name.device_id) : nullptr;
    Ref device = device_id ? call1(device_type.get(), device_id.get()) : nullptr;
    if (!device) {
        return tw::WithOutcome::kEnterFailed;
    }
    return tw::run_with(device.get(), state.name.__enter__, state.name.__exit__,
                        [&body](PyObject*) { return body(); });
}

template <typename Assign>
int on_model_device(PyObject* self, Assign&& assign) {
    // Folds the outcome into the usual 0 or -1. kDone and kSuppressed leave nothing to raise; the
    // other outcomes leave an exception to which the caller still has to attach a line.
    const tw::WithOutcome outcome = run_on_model_device(self, assign);
    return outcome == tw::WithOutcome::kDone || outcome == tw::WithOutcome::kSuppressed ? 0 : -1;
}

// Truth value of `self.binding_device == "cpu"`; -1 on error.
int binding_on_host(PyObject* self) {
    // choose_binding_device stores this attribute once per instance, and both the allocation and
    // the run ask for it here. The answer has three values, so callers must test for a negative
    // one before using it as a flag: -1 would otherwise count as true.
    Ref device = getattr(self, state.name.binding_device);
    return device ? compare(device.get(), state.text.cpu, Py_EQ) : -1;
}

// Printing runs Python code and can fail, for example on a closed stream or one whose encoding
// lacks the symbols in the messages. The callers therefore check the result as they would for any
// other step.
inline int print_line(PyObject* text) {
    Ref result = call1(state.builtin.print, text);
    return result ? 0 : -1;
}

// ---- __init__ ---------------------------------------------------------------------------

// `with open(model_path, "rb") as f: model_bytes = f.read()`, the file closed on every path.
Ref read_model_file(Call& call, PyObject* model_path) {
    // The unused first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET: the flag permits the callee
    // to overwrite the slot just before the arguments for the time of the call, for instance to
    // prepend a `self` without copying. The pointer passed is thus one past the start, and the
    // same layout returns in the other argument arrays that carry the flag.
    PyObject* open_args[3] = {nullptr, model_path, state.text.rb};
    Ref file = Ref::steal(
        PyObject_Vectorcall(state.builtin.open, open_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!file) {
        call.fail(line::kInitOpenModel);
        return nullptr;
    }
    Ref data;
    const tw::WithOutcome outcome =
        tw::run_with(file.get(), state.name.__enter__, state.name.__exit__, [&data](PyObject* f) {
            data = call_method0(f, state.name.read);
            // A value that the check refuses is dropped, so that the lambda returns -1 and the
            // outcome becomes kBodyFailed instead of handing the wrong kind of object to the
            // session.
            if (data && tw::check_exact_or_none(data.get(), &PyBytes_Type) < 0) {
                data.reset();
            }
            return data ? 0 : -1;
        });
    switch (outcome) {
        case tw::WithOutcome::kDone:
            return data;
        case tw::WithOutcome::kSuppressed:
            return Ref::borrow(Py_None);  // the context manager swallowed the error
        case tw::WithOutcome::kBodyFailed:
            call.fail(line::kInitReadModel);
            return nullptr;
        case tw::WithOutcome::kEnterFailed:
        case tw::WithOutcome::kExitFailed:
            break;
    }
    call.fail(line::kInitOpenModel);
    return nullptr;
}

// onnxruntime.InferenceSession(model_bytes, sess_options=..., providers=..., provider_options=...)
Ref create_session(PyObject* model_bytes, PyObject* sess_options, PyObject* providers, PyObject* provider_options) {
    // The model is the single positional argument and the other three go by keyword. No line is
    // recorded on failure, because both callers want to look at the exception first: init_body
    // passes it to recover_session, and the retry in there decides between giving up and printing
    // its suggestions.
    Ref factory = global_attr(state.name.onnxruntime, state.name.InferenceSession);
    if (!factory) {
        return nullptr;
    }
    PyObject* args[5] = {nullptr, model_bytes, sess_options, providers, provider_options};
    return Ref::steal(
        PyObject_Vectorcall(factory.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.keywords.session));
}

// Session options with the given optimisation level; the first attempt also turns on the
// memory pattern and the CPU arena.
Ref make_session_options(Call& call, bool relaxed) {
    // `relaxed` selects the optimisation level and also the set of lines to report, since the two
    // attempts stand at different places in the source. A null result means that call.fail has
    // already run, so callers just return without recording a second line.
    Ref factory = global_attr(state.name.onnxruntime, state.name.SessionOptions);
    Ref options = factory ? Ref::steal(PyObject_CallNoArgs(factory.get())) : nullptr;
    if (!options) {
        call.fail(relaxed ? line::kInitRelaxedOptions : line::kInitSessionOptions);
        return nullptr;
    }
    if (setattr(options.get(), state.name.log_severity_level, state.number.fatal_log_level) < 0) {
        call.fail(relaxed ? line::kInitRelaxedLogSeverity : line::kInitLogSeverity);
        return nullptr;
    }
    if (!relaxed) {
        if (setattr(options.get(), state.name.enable_mem_pattern, Py_True) < 0) {
            call.fail(line::kInitMemPattern);
            return nullptr;
        }
        if (setattr(options.get(), state.name.enable_cpu_mem_arena, Py_True) < 0) {
            call.fail(line::kInitCpuMemArena);
            return nullptr;
        }
    }
    {
        Ref levels = global_attr(state.name.onnxruntime, state.name.GraphOptimizationLevel);
        PyObject* level_name = relaxed ? state.name.ORT_DISABLE_ALL : state.name.ORT_ENABLE_ALL;
        Ref level = levels ? getattr(levels.get(), level_name) : nullptr;
        if (!level || setattr(options.get(), state.name.graph_optimization_level, level.get()) < 0) {
            call.fail(relaxed ? line::kInitRelaxedOptimizationLevel : line::kInitOptimizationLevel);
            return nullptr;
        }
    }
    // Both attempts switch off the prepacking of weights. ONNX Runtime takes configuration entries
    // as pairs of strings, hence the text "1" and not a number.
    PyObject* args[3] = {options.get(), state.text.prepacking_key, state.text.prepacking_value};
    Ref done = Ref::steal(PyObject_VectorcallMethod(state.name.add_session_config_entry, args, 3, nullptr));
    if (!done) {
        call.fail(relaxed ? line::kInitRelaxedDisablePrepacking : line::kInitDisablePrepacking);
        return nullptr;
    }
    return options;
}

// Does this session-creation error read as an element-type inconsistency of the model?
// 1 yes, 0 no, -1 error.
int is_type_inconsistency(PyObject* error) {
    // The message has to contain "type error" and, besides that, one of the two other texts. "Type
    // Error: Type parameter (T) bound to different types" lowers to a text with the first and the
    // third, which gives 1; "File not found" misses the first and gives 0. The two early returns
    // pass on a search error, -1, together with the ordinary answer.
    Ref text = Ref::steal(PyObject_Str(error));
    Ref lowered = text ? call_method0(text.get(), state.name.lower) : nullptr;
    if (!lowered) {
        return -1;
    }
    int found = PySequence_Contains(lowered.get(), state.text.type_error);
    if (found != 1) {
        return found;
    }
    found = PySequence_Contains(lowered.get(), state.text.layernormalization);
    if (found != 0) {
        return found;
    }
    return PySequence_Contains(lowered.get(), state.text.bound_to_different_types);
}

// "<prefix>" + format(error, "")
Ref message_with(PyObject* prefix, PyObject* error) {
    Ref text = Ref::steal(PyObject_Format(error, state.text.empty));
    return text ? Ref::steal(PyUnicode_Concat(prefix, text.get())) : nullptr;
}

// The answer to a failed session creation (the error is pending): a CPU-only session with
// graph optimisation off for a type-inconsistent model, otherwise the error unchanged.
// Returns 0 with `self.session` stored, or -1 with an exception.
int recover_session(Call& call, PyObject* self, PyObject* model_bytes) {
    // Recovery is meant for ordinary errors. KeyboardInterrupt and SystemExit do not derive from
    // Exception, so they leave here untouched and no retry delays them.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        call.fail(line::kInitCreateSession);
        return -1;
    }
    // The error is set aside because the tests below call Python code, which must not start with
    // an exception pending. If the model turns out not to be type-inconsistent, restore puts the
    // same error back for the caller of `__init__`.
    tw::PendingError first;
    int matched;
    {
        // The test has a scope of its own, so that the handling of the first error is over before
        // that error is restored below.
        tw::HandlingScope handling(first);
        matched = is_type_inconsistency(first.value());
        if (matched < 0) {
            call.fail(line::kInitTestError);
            return -1;
        }
    }
    if (matched == 0) {
        first.restore();
        call.fail(line::kInitCreateSession);
        return -1;
    }
    // Opened again for the rest of the function: the printing, the retry and the final
    // RuntimeError all run while the first error is being handled, as they would inside an
    // `except` block.
    tw::HandlingScope handling(first);
    {
        Ref m1 = message_with(state.text.msg_detected, first.value());
        if (!m1 || print_line(m1.get()) < 0) {
            call.fail(line::kInitPrintDetected);
            return -1;
        }
    }
    if (print_line(state.text.msg_attempting) < 0) {
        call.fail(line::kInitPrintAttempting);
        return -1;
    }
    // new_list takes over the references it is given, which is why the shared constant needs
    // Py_NewRef first.
    Ref cpu_providers = new_list({Py_NewRef(state.text.cpu_provider)});
    if (!cpu_providers) {
        call.fail(line::kInitCpuProviders);
        return -1;
    }
    // A list with one dict, to match the one provider above: ONNX Runtime wants as many option
    // dicts as providers. A failed PyDict_New needs no test of its own, because new_list answers a
    // null item with null.
    Ref cpu_provider_options = new_list({PyDict_New()});
    if (!cpu_provider_options) {
        call.fail(line::kInitCpuProviderOptions);
        return -1;
    }
    Ref relaxed = make_session_options(call, true);
    if (!relaxed) {
        return -1;
    }
    // The retry, guarded: any ordinary failure in it ends in the suggestions.
    {
        Ref session = create_session(model_bytes, relaxed.get(), cpu_providers.get(), cpu_provider_options.get());
        // The conditions run in order and stop at the first failure. Once the session is stored
        // and the success line printed, the provider attributes are replaced too, so that they
        // describe the CPU session in use and not the options the caller passed. A failure
        // anywhere in the chain, the printing included, leads to the suggestions below.
        if (session && setattr(self, state.name.session, session.get()) == 0 &&
            print_line(state.text.msg_loaded) == 0 &&
            setattr(self, state.name.providers, cpu_providers.get()) == 0 &&
            setattr(self, state.name.provider_options, cpu_provider_options.get()) == 0) {
            return 0;
        }
    }
    // As with the first attempt, an interrupt or exit request raised during the retry passes
    // through unchanged and is not turned into a RuntimeError.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        call.fail(line::kInitCreateSession);
        return -1;
    }
    tw::PendingError retry;
    tw::HandlingScope handling_retry(retry);
    {
        Ref m4 = message_with(state.text.msg_cpu_failed, retry.value());
        if (!m4 || print_line(m4.get()) < 0) {
            call.fail(line::kInitRetryFailed);
            return -1;
        }
    }
    if (print_line(state.text.msg_suggestions[0]) < 0 || print_line(state.text.msg_suggestions[1]) < 0 ||
        print_line(state.text.msg_suggestions[2]) < 0 || print_line(state.text.msg_suggestions[3]) < 0) {
        call.fail(line::kInitRetryFailed + 1);
        return -1;
    }
    // The final text quotes the first error, not the retry's, since the first one describes the
    // inconsistency in the model. If building the text fails, that failure's own exception stays
    // set and is reported on the same line.
    Ref message = message_with(state.text.msg_unresolved, first.value());
    if (message) {
        tw::raise_new(state.builtin.RuntimeError, message.get());  // the retry's exception is being handled
    }
    call.fail(line::kInitUnresolved);
    return -1;
}

// The name of the first entry of `session.get_inputs()` (or get_outputs()).
Ref first_name(Call& call, PyObject* self, PyObject* getter, const char* what, int at) {
    // `getter` is an interned method name, so one function serves inputs and outputs, and `what`
    // just fills in the message. Entry 0 alone is used: further inputs of a model are neither
    // named nor bound. The length is tested first so that a model without entries gives a
    // ValueError that says so, not a bare index error.
    Ref session = getattr(self, state.name.session);
    Ref entries = session ? call_method0(session.get(), getter) : nullptr;
    if (!entries) {
        call.fail(at);
        return nullptr;
    }
    const Py_ssize_t count = PyObject_Size(entries.get());
    if (count < 0) {
        call.fail(at);
        return nullptr;
    }
    if (count == 0) {
        PyErr_Format(state.builtin.ValueError, "The ONNX model declares no %s; ModelEnlarger needs one", what);
        call.fail(at);
        return nullptr;
    }
    Ref first = Ref::steal(PySequence_GetItem(entries.get(), 0));
    Ref name = first ? getattr(first.get(), state.name.name) : nullptr;
    if (!name) {
        call.fail(at);
    }
    return name;
}

// Where frames meet the session. A session without the CUDA provider (a recovered one, or one
// that ONNX Runtime quietly put on the CPU because the provider could not load) cannot bind
// device memory: its frames then go through host memory, which the instance says once.
int choose_binding_device(Call& call, PyObject* self) {
    // The question goes to the session itself, not to the list of providers that was requested,
    // because the two can differ. A session that reports CUDAExecutionProvider and
    // CPUExecutionProvider gives "cuda"; one that reports CPUExecutionProvider alone gives the
    // warning and "cpu".
    Ref session = getattr(self, state.name.session);
    Ref active_providers = session ? call_method0(session.get(), state.name.get_providers) : nullptr;
    if (!active_providers) {
        call.fail(line::kInitActiveProviders);
        return -1;
    }
    const int on_cuda = PySequence_Contains(active_providers.get(), state.text.cuda_provider);
    if (on_cuda < 0) {
        call.fail(line::kInitProviderTest);
        return -1;
    }
    if (on_cuda) {
        if (setattr(self, state.name.binding_device, state.text.cuda) < 0) {
            call.fail(line::kInitCudaDevice);
            return -1;
        }
    } else {
        // The result must be checked: when the warning filters turn warnings into errors, this
        // call raises, and `__init__` then fails with that exception.
        if (PyErr_WarnFormat(state.builtin.RuntimeWarning, 1,
                             "The ONNX Runtime session has no CUDAExecutionProvider (active providers: %R); "
                             "frames go through host memory on every call",
                             active_providers.get()) < 0) {
            call.fail(line::kInitWarnHostMemory);
            return -1;
        }
        if (setattr(self, state.name.binding_device, state.text.cpu) < 0) {
            call.fail(line::kInitCpuDevice);
            return -1;
        }
    }
    // ensure_buffers_body fills host_input_buffer on the "cpu" path; on the "cuda" path it stays
    // None.
    if (setattr(self, state.name.host_input_buffer, Py_None) < 0) {
        call.fail(line::kInitHostBuffer);
        return -1;
    }
    // None is not a tuple of two, which binding_needed reads as a binding that still has to be
    // made.
    if (setattr(self, state.name.bound_input, Py_None) < 0) {
        call.fail(line::kInitBoundInput);
        return -1;
    }
    // The lock belongs to the instance, not to the class, so calls on different enlargers do not
    // wait for each other. get_body takes it before it touches any buffer.
    Ref lock = Ref::steal(PyObject_CallNoArgs(state.rlock_type));
    if (!lock || setattr(self, state.name.call_lock, lock.get()) < 0) {
        call.fail(line::kInitCallLock);
        return -1;
    }
    return 0;
}

// The provider options as ONNX Runtime receives them. Without a "device_id" the CUDA provider
// runs on device 0, and outputs bound to the model's device find no allocator: a CUDA entry (the
// first) that is a dict without one gets the instance's device, in a copy. The caller's list and
// dicts stay as they are.
Ref with_device_id(PyObject* options, PyObject* device_id) {
    if (!PyList_CheckExact(options) || PyList_GET_SIZE(options) == 0 ||
        !PyDict_CheckExact(PyList_GET_ITEM(options, 0))) {
        return Ref::borrow(options);
    }
    PyObject* cuda_options = PyList_GET_ITEM(options, 0);
    // An entry the caller has set wins, even if it names another device than the instance's. The
    // default options made in init_body already carry the key, so they also come back from here
    // unchanged.
    const int has = PyDict_Contains(cuda_options, state.name.device_id);
    if (has != 0) {
        return has > 0 ? Ref::borrow(options) : nullptr;
    }
    // The slice copies the list but shares its items, so the first dict needs a copy of its own
    // before the key is added. With device 1, `[{"a": "b"}, {}]` becomes `[{"a": "b", "device_id":
    // "1"}, {}]`, and the second dict is still the caller's object. PyList_SetItem takes over the
    // reference even when it fails, so the released dict cannot leak.
    Ref copied = Ref::steal(PyList_GetSlice(options, 0, PyList_GET_SIZE(options)));
    Ref completed = copied ? Ref::steal(PyDict_Copy(cuda_options)) : nullptr;
    Ref text = completed ? Ref::steal(PyObject_Str(device_id)) : nullptr;
    if (!text || PyDict_SetItem(completed.get(), state.name.device_id, text.get()) < 0 ||
        PyList_SetItem(copied.get(), 0, completed.release()) < 0) {
        return nullptr;
    }
    return copied;
}

// Builds the instance in dependency order: options and model bytes first, then the session, then
// what is read from the session (names, IO binding, active providers). `args` follows kInitParams.
// Helpers that take `call` record their own line on failure, which is why some paths return null
// directly. No frame buffer is allocated here; the first call of `get` does that.
PyObject* init_body(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* model_path = args[1];
    Ref model_bytes = Ref::borrow(args[2]);
    PyObject* device_id = args[3];
    PyObject* provider_options = args[4];

    if (setattr(self, state.name.device_id, device_id) < 0) {
        return call.fail(line::kInitDeviceId);
    }
    // Listed in order of preference: ONNX Runtime gives a node to the first provider that can run
    // it, so the CPU takes what CUDA leaves.
    Ref providers = new_list({Py_NewRef(state.text.cuda_provider), Py_NewRef(state.text.cpu_provider)});
    if (!providers) {
        return call.fail(line::kInitProviders);
    }
    // Without options from the caller, one dict per provider is made. For device 1 the list is
    // `[{"device_id": "1"}, {}]`, with the number as text. new_list takes over both dicts, so
    // cuda_options is released into it.
    if (provider_options == Py_None) {
        Ref device_text = Ref::steal(PyObject_Str(device_id));
        Ref cuda_options = device_text ? Ref::steal(PyDict_New()) : nullptr;
        if (!cuda_options || PyDict_SetItem(cuda_options.get(), state.name.device_id, device_text.get()) < 0) {
            return call.fail(line::kInitDefaultProviderOptions);
        }
        Ref defaults = new_list({cuda_options.release(), PyDict_New()});
        if (!defaults || setattr(self, state.name.provider_options, defaults.get()) < 0) {
            return call.fail(line::kInitDefaultProviderOptions);
        }
    } else if (setattr(self, state.name.provider_options, provider_options) < 0) {
        return call.fail(line::kInitProviderOptions);
    }

    Ref sess_options = make_session_options(call, false);
    if (!sess_options) {
        return nullptr;
    }

    // model_bytes takes precedence: the file is opened only when the bytes are None, and a path
    // passed along with bytes is ignored. Bytes of length zero are not None, so they go to ONNX
    // Runtime, which has to judge them.
    if (model_bytes.get() == Py_None) {
        if (model_path == Py_None) {
            PyErr_SetString(state.builtin.ValueError, "model_path or model_bytes is required");
            return call.fail(line::kInitModelRequired);
        }
        model_bytes = read_model_file(call, model_path);
        if (!model_bytes) {
            return nullptr;
        }
    }

    // ONNX Runtime's CUDA provider makes its device current when the session is made and leaves
    // it so: the caller's device is put back, whatever the outcome.
    Ref runtime = global_attr(state.name.cp, state.name.cuda);
    // The variable first holds cp.cuda and from here on cp.cuda.runtime, which the cleanup below
    // uses again. The current device is read before the session exists; if it cannot be read,
    // construction stops while there is still nothing to put back.
    runtime = runtime ? getattr(runtime.get(), state.name.runtime) : nullptr;
    Ref caller_device = runtime ? call_method0(runtime.get(), state.name.getDevice) : nullptr;
    if (!caller_device) {
        return call.fail(line::kInitCallerDevice);
    }
    // Holds the result of the recovery until the caller's device is current again. An exception
    // may be pending meanwhile, so the value must not be acted on before the cleanup has run.
    int created = 0;
    {
        Ref options = getattr(self, state.name.provider_options);
        Ref received = options ? with_device_id(options.get(), device_id) : nullptr;
        Ref session = received ? create_session(model_bytes.get(), sess_options.get(), providers.get(), received.get())
                               : nullptr;
        // Any failure in the chain arrives here with its exception pending, including one from
        // reading the options or storing the attribute. recover_session then either stores a CPU
        // session and returns 0 or leaves an exception. The steps further down read self.session
        // again and so use whichever session was stored.
        if (!session || setattr(self, state.name.session, session.get()) < 0) {
            created = recover_session(call, self, model_bytes.get());
        }
    }
    // Plays the part of a `finally` clause: the device is restored after success, after a recovery
    // and after a failure alike, and only then is `created` examined.
    if (tw::run_finally([&runtime, &caller_device] {
            return call_method1(runtime.get(), state.name.setDevice, caller_device.get()) ? 0 : -1;
        }) < 0) {
        return call.fail(line::kInitRestoreDevice);
    }
    if (created < 0) {
        return nullptr;
    }

    Ref input_name = first_name(call, self, state.name.get_inputs, "inputs", line::kInitInputName);
    if (!input_name || setattr(self, state.name.input_name, input_name.get()) < 0) {
        return call.fail(line::kInitInputName);
    }
    Ref output_name = first_name(call, self, state.name.get_outputs, "outputs", line::kInitOutputName);
    if (!output_name || setattr(self, state.name.output_name, output_name.get()) < 0) {
        return call.fail(line::kInitOutputName);
    }
    {
        // One IO binding is made per instance and used for all runs. configure_binding clears and
        // refills it when the input changes, so nothing is bound yet at this point.
        Ref session = getattr(self, state.name.session);
        Ref io = session ? call_method0(session.get(), state.name.io_binding) : nullptr;
        if (!io || setattr(self, state.name.io, io.get()) < 0) {
            return call.fail(line::kInitIoBinding);
        }
    }
    {
        Ref dtype_map = Ref::steal(PyDict_New());
        if (!dtype_map) {
            return call.fail(line::kInitDtypeMap);
        }
        const ModuleState::Names& name = state.name;
        // The order must be that of dtype_keys, since the loop joins the two by index: i = 1 maps
        // "tensor(float16)" to cp.float16. An element type that is not in the map makes `get`
        // refuse the model's output.
        PyObject* const dtype_names[6] = {name.float32, name.float16, name.float64, name.int32, name.int64, name.uint8};
        for (int i = 0; i < 6; ++i) {
            Ref dtype = global_attr(state.name.cp, dtype_names[i]);
            if (!dtype || PyDict_SetItem(dtype_map.get(), state.text.dtype_keys[i], dtype.get()) < 0) {
                return call.fail(line::kInitDtypeMap);
            }
        }
        if (setattr(self, state.name.dtype_map, dtype_map.get()) < 0) {
            return call.fail(line::kInitDtypeMap);
        }
    }
    // These four values describe an instance that has not run yet. The None buffers make the first
    // call allocate, and the False in binding_configured makes it set up the binding, whatever the
    // frame's shape.
    if (setattr(self, state.name.input_buffer, Py_None) < 0) {
        return call.fail(line::kInitBufferState);
    }
    if (setattr(self, state.name.output_buffer, Py_None) < 0) {
        return call.fail(line::kInitBufferState + 1);
    }
    if (setattr(self, state.name.last_input_shape, Py_None) < 0) {
        return call.fail(line::kInitBufferState + 2);
    }
    if (setattr(self, state.name.binding_configured, Py_False) < 0) {
        return call.fail(line::kInitBufferState + 3);
    }
    return choose_binding_device(call, self) < 0 ? nullptr : Py_NewRef(Py_None);
}

// ---- _ensure_buffers ----------------------------------------------------------------------

PyObject* ensure_buffers_body(Call& call, PyObject* const* args) {
    // Turns a frame shape into the model's input shape (1, C, H, W) and makes sure
    // self.input_buffer has it. pre_process calls this through the instance for each frame, so the
    // usual case, an unchanged shape, returns before anything is allocated or the binding is
    // marked stale.
    PyObject* self = args[0];
    PyObject* input_shape = args[1];

    // A shape needs a height and a width; refuse shorter ones before indexing them.
    const Py_ssize_t length = PyObject_Size(input_shape);
    // Only a TypeError is taken to mean that the object has no length. Any other exception from
    // its `__len__` goes to the caller as it is.
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            return call.fail(line::kEnsureShapeLength);
        }
        PyErr_Clear();  // not sized: indexing below reports what is wrong with it
    } else if (length < 2) {
        PyErr_Format(state.builtin.ValueError, "input_shape needs at least two elements (height, width), got %R",
                     input_shape);
        return call.fail(line::kEnsureShapeLength);
    }

    // The last element is capped at three: (720, 1280, 4) has 4 there and gives (1, 3, 720, 1280),
    // so alpha gets no plane. A grey frame (720, 1280) ends in its width, 1280, which the same
    // rule turns into 3, giving the three planes that the grey copy fills.
    Ref channels = item(input_shape, -1, state.number.minus_one);
    if (!channels) {
        return call.fail(line::kEnsureChannels);
    }
    const int three_or_more = compare_int(channels.get(), state.number.three, 3, Py_GE);
    if (three_or_more < 0) {
        return call.fail(line::kEnsureChannels);
    }
    if (three_or_more) {
        channels = Ref::borrow(state.number.three);
    } else {
        channels = item(input_shape, -1, state.number.minus_one);
        if (!channels) {
            return call.fail(line::kEnsureChannels);
        }
    }

    Ref height = item(input_shape, 0, state.number.zero);
    Ref width = height ? item(input_shape, 1, state.number.one) : nullptr;
    Ref processed_shape =
        width ? Ref::steal(PyTuple_Pack(4, state.number.one, channels.get(), height.get(), width.get())) : nullptr;
    if (!processed_shape) {
        return call.fail(line::kEnsureProcessedShape);
    }

    {
        Ref buffer = getattr(self, state.name.input_buffer);
        if (!buffer) {
            return call.fail(line::kEnsureBufferTest);
        }
        // A buffer of the right shape is kept together with its binding: the early return leaves
        // binding_configured alone, so a run of equal frames binds once. The comparison uses the
        // full four-part shape, so a change of height, width or channel count leads to a new
        // buffer.
        if (buffer.get() != Py_None) {
            Ref shape = getattr(buffer.get(), state.name.shape);
            const int differs = shape ? shapes_differ(shape.get(), processed_shape.get()) : -1;
            if (differs < 0) {
                return call.fail(line::kEnsureBufferTest);
            }
            if (!differs) {
                Py_RETURN_NONE;
            }
        }
    }

    Ref buffer;
    // The buffer is float32 whatever the frame's type is. cp.empty leaves the memory as it finds
    // it, so the contents have no meaning until copy_planes_in has written the planes. The shape
    // is passed by position and the type by keyword.
    const int allocated = on_model_device(self, [&buffer, &processed_shape] {
        Ref empty = global_attr(state.name.cp, state.name.empty);
        Ref float32 = empty ? global_attr(state.name.cp, state.name.float32) : nullptr;
        PyObject* empty_args[3] = {nullptr, processed_shape.get(), float32.get()};
        buffer = float32 ? Ref::steal(PyObject_Vectorcall(empty.get(), empty_args + 1,
                                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.keywords.dtype))
                         : nullptr;
        return buffer ? 0 : -1;
    });
    if (allocated < 0) {
        return call.fail(line::kEnsureAllocate);
    }
    // The "cpu" path binds a host twin of the same shape. Both are made before either is stored,
    // and the input buffer, whose shape decides whether to allocate, is stored last: a failure
    // leaves the old pair in place, and the next call of this shape allocates again.
    const int on_host = binding_on_host(self);
    if (on_host < 0) {
        return call.fail(line::kEnsureHostBuffer);
    }
    if (on_host) {
        // asnumpy serves here to get a host array of the same shape and element type. What it
        // copies has no meaning yet: before each run, get_on_model_device overwrites the twin with
        // the real input.
        Ref host = call_global1(state.name.asnumpy, buffer.get());
        if (!host || setattr(self, state.name.host_input_buffer, host.get()) < 0) {
            return call.fail(line::kEnsureHostBuffer);
        }
    }
    // Cleared before the new input buffer is stored. If the store then fails, the cost is one
    // extra binding on the next call; the other way round, a new buffer could stand beside a
    // binding still marked as valid.
    if (setattr(self, state.name.binding_configured, Py_False) < 0) {
        return call.fail(line::kEnsureClearBinding);
    }
    if (setattr(self, state.name.input_buffer, buffer.get()) < 0) {
        return call.fail(line::kEnsureAllocate);
    }
    Py_RETURN_NONE;
}

// ---- pre_process ---------------------------------------------------------------------------

// Three plane copies `input_buffer[0, k] = source(k)`, in plane order 0, 1, 2, the buffer
// read afresh for each. `sources` index the frame; nullptr stands for the whole frame.
PyObject* copy_planes_in(Call& call, PyObject* self, PyObject* frame, PyObject* const sources[3], int first_line) {
    // Assigning into the buffer converts the values to its element type but does not scale them:
    // 255 in a uint8 frame arrives as 255.0. The line follows the plane, so a failure on plane 2
    // of a BGR frame is reported on 155 + 2 = 157. The None returned at the end is a mark of
    // success and not a new reference; callers test it against null and must not release it.
    for (int k = 0; k < 3; ++k) {
        Ref source = sources[k] != nullptr ? Ref::steal(PyObject_GetItem(frame, sources[k])) : Ref::borrow(frame);
        Ref buffer = source ? getattr(self, state.name.input_buffer) : nullptr;
        if (!buffer || PyObject_SetItem(buffer.get(), state.index.plane[k], source.get()) < 0) {
            return call.fail(first_line + k);
        }
    }
    return Py_None;
}

// Truth value of `frame.<attr>[-1] == value` (or `frame.ndim == value` when `last` is false).
int frame_test(PyObject* frame, PyObject* attr, bool last, PyObject* value, long n) {
    // `value` and `n` must be the same number, once as an object and once as a C integer:
    // compare_int uses `n` for exact ints and falls back to the object for other types. A missing
    // attribute gives -1 with its exception set.
    Ref read = getattr(frame, attr);
    if (read && last) {
        read = item(read.get(), -1, state.number.minus_one);
    }
    return read ? compare_int(read.get(), value, n, Py_EQ) : -1;
}

// The frames pre_process takes, tested in this order: the first that matches is copied in.
struct FrameLayout {
    bool on_channels;  // tested on shape[-1]; otherwise on ndim
    long count;        // the value that matches
    int test_line;
    int copy_line;     // planes 0, 1, 2 on this line and the next two
    bool colour;       // planes from channels 2, 1, 0; otherwise each plane from the whole frame
};

// A (720, 1280, 4) frame fails the first row and matches the second. A grey (720, 1280) frame
// fails both channel rows, because its last dimension is 1280, and then matches on ndim. A (720,
// 1280, 1) frame matches no row and is refused with a ValueError.
constexpr FrameLayout kFrameLayouts[] = {
    {true, 3, line::kPreTestBgr, line::kPreBgrCopy, true},     // BGR
    {true, 4, line::kPreTestBgra, line::kPreBgraCopy, true},   // BGRA
    {false, 2, line::kPreTestGrey, line::kPreGreyCopy, false},  // grey
};

// The int constant for a count of the layout table.
PyObject* small_number(long n) {
    // The last case covers every other number, so a row in kFrameLayouts with a count besides 2, 3
    // and 4 needs its own case here and its own constant in Numbers.
    switch (n) {
        case 2: return state.number.two;
        case 3: return state.number.three;
        default: return state.number.four;
    }
}

// Sizes the buffer, finds the frame's layout and copies the planes in. The result is
// self.input_buffer itself, not a copy, so the next call with the same shape overwrites it. That
// is also what lets the binding stay in place, since its address does not change from frame to
// frame.
PyObject* pre_process_body(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* frame = args[1];
    {
        // _ensure_buffers is called through the instance, so an override takes part. The null that
        // `shape` may hold on failure sits in the array but is never passed on, because the call
        // is skipped in that case.
        Ref shape = getattr(frame, state.name.shape);
        PyObject* call_args[2] = {self, shape.get()};
        Ref done = shape ? call_method(state.name._ensure_buffers, call_args, 2) : nullptr;
        if (!done) {
            return call.fail(line::kPreEnsureBuffers);
        }
    }
    // Corresponds to an `assert` statement, so the attribute is not even read when assertions are
    // off. The shown _ensure_buffers stores a buffer whenever it succeeds; the test matters for an
    // override that does not.
    if (state.record.assertions_enabled()) {
        Ref buffer = getattr(self, state.name.input_buffer);
        if (!buffer) {
            return call.fail(line::kPreAssert);
        }
        if (buffer.get() == Py_None) {
            PyErr_SetString(state.builtin.AssertionError, "Input buffer must be initialized before preprocessing.");
            return call.fail(line::kPreAssert);
        }
    }
    // BGR and BGRA frames give planes R, G, B from channels 2, 1, 0; alpha is never read.
    PyObject* const colour_sources[3] = {state.index.channel[2], state.index.channel[1], state.index.channel[0]};
    // Null selects the whole frame in copy_planes_in, so the single grey channel is repeated in
    // planes 0, 1 and 2.
    PyObject* const grey_sources[3] = {nullptr, nullptr, nullptr};
    for (const FrameLayout& layout : kFrameLayouts) {
        const int matched = frame_test(frame, layout.on_channels ? state.name.shape : state.name.ndim,
                                       layout.on_channels, small_number(layout.count), layout.count);
        if (matched < 0) {
            return call.fail(layout.test_line);
        }
        if (matched) {
            // copy_planes_in has already recorded the exact plane's line, so the failure is passed
            // on as it is.
            if (!copy_planes_in(call, self, frame, layout.colour ? colour_sources : grey_sources, layout.copy_line)) {
                return nullptr;
            }
            Ref buffer = getattr(self, state.name.input_buffer);
            return buffer ? buffer.release() : call.fail(line::kPreReturn);
        }
    }
    // The shape is read again just for the message. Should that read fail, its own exception is
    // reported in place of the ValueError, on the same line.
    Ref shape = getattr(frame, state.name.shape);
    if (shape) {
        PyErr_Format(state.builtin.ValueError,
                     "Unsupported frame shape %R: expected (height, width, 3) for BGR, "
                     "(height, width, 4) for BGRA or (height, width) for grey",
                     shape.get());
    }
    return call.fail(line::kPreUnsupported);
}

// ---- post_process --------------------------------------------------------------------------

PyObject* post_process_body(Call& call, PyObject* const* args) {
    // Copies the first image of the model's output into self.output_buffer with the channels last
    // and in BGR order. The copy is needed because on the device path the output is a view of ONNX
    // Runtime's memory. The result is the instance's own buffer: a later call whose output has the
    // same shape writes over it, so whoever keeps an image across calls has to copy it.
    PyObject* self = args[0];
    PyObject* output = args[1];

    // (H, W, C) from the (N, C, H, W) output.
    Ref needed;
    // Used only for the loop over extra channels further down; the shape of the buffer is built
    // from the original objects.
    Py_ssize_t nchannels = 0;
    {
        Ref shape = getattr(output, state.name.shape);
        if (!shape) {
            return call.fail(line::kPostNeededShape);
        }
        const Py_ssize_t ndims = PyObject_Size(shape.get());
        if (ndims < 0) {
            return call.fail(line::kPostNeededShape);
        }
        // Checked before the elements are read, so that a model with a flat or three-dimensional
        // output gets a message with its shape and not an index error.
        if (ndims < 4) {
            PyErr_Format(state.builtin.ValueError, "Model output must have four dimensions (N, C, H, W), got shape %R",
                         shape.get());
            return call.fail(line::kPostNeededShape);
        }
        Ref channels = Ref::steal(PySequence_GetItem(shape.get(), 1));
        Ref height = channels ? Ref::steal(PySequence_GetItem(shape.get(), 2)) : nullptr;
        Ref width = height ? Ref::steal(PySequence_GetItem(shape.get(), 3)) : nullptr;
        // The order changes from (N, C, H, W) to (H, W, C): an output of (1, 3, 1440, 2560) needs
        // a buffer of (1440, 2560, 3). N is left out, as batch entry 0 is the one copied.
        needed = width ? Ref::steal(PyTuple_Pack(3, height.get(), width.get(), channels.get())) : nullptr;
        if (!needed) {
            return call.fail(line::kPostNeededShape);
        }
        // The value 3 stands for no extra channels and is the fallback when the count is not an
        // int or does not fit. -1 can be a real value as well as the error mark, hence the second
        // test with PyErr_Occurred, and the error must be cleared because the function carries on.
        nchannels = PyLong_Check(channels.get()) ? PyLong_AsSsize_t(channels.get()) : 3;
        if (nchannels == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            nchannels = 3;
        }
    }
    {
        Ref buffer = getattr(self, state.name.output_buffer);
        if (!buffer) {
            return call.fail(line::kPostBufferTest);
        }
        // Starts at 1, so a missing buffer leads to allocation without a comparison. With a buffer
        // present, it becomes the answer of shapes_differ, -1 included.
        int allocate = 1;
        if (buffer.get() != Py_None) {
            Ref shape = getattr(buffer.get(), state.name.shape);
            allocate = shape ? shapes_differ(shape.get(), needed.get()) : -1;
            if (allocate < 0) {
                return call.fail(line::kPostBufferTest);
            }
        }
        // The new buffer takes its element type from the model's output, so a float16 model yields
        // a float16 image; values are neither rounded nor clipped here. Allocation happens on the
        // model's device even when post_process is called directly, outside `get`.
        if (allocate && on_model_device(self, [self, output, &needed] {
                Ref empty = global_attr(state.name.cp, state.name.empty);
                Ref dtype = empty ? getattr(output, state.name.dtype) : nullptr;
                PyObject* empty_args[3] = {nullptr, needed.get(), dtype.get()};
                Ref fresh = dtype ? Ref::steal(PyObject_Vectorcall(empty.get(), empty_args + 1,
                                                                   1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                                   state.keywords.dtype))
                                  : nullptr;
                return fresh ? setattr(self, state.name.output_buffer, fresh.get()) : -1;
            }) < 0) {
            return call.fail(line::kPostAllocate);
        }
    }
    // Channels B, G, R of the image from planes 2, 1, 0 of the model's RGB output.
    for (int j = 0; j < 3; ++j) {
        Ref source = Ref::steal(PyObject_GetItem(output, state.index.plane[2 - j]));
        Ref buffer = source ? getattr(self, state.name.output_buffer) : nullptr;
        if (!buffer || PyObject_SetItem(buffer.get(), state.index.channel[j], source.get()) < 0) {
            return call.fail(line::kPostCopy + j);
        }
    }
    // Channels past the colour ones (alpha) keep their place, so none is left unwritten.
    for (Py_ssize_t k = 3; k < nchannels; ++k) {
        // For k = 3 this gives the indices (0, 3) and (:, :, 3). They are built on the spot
        // because the module's constants stop at 2. The two full slices are borrowed from
        // channel[0], and Py_BuildValue takes its own references to them.
        Ref plane = Ref::steal(Py_BuildValue("(in)", 0, k));
        Ref channel = plane ? Ref::steal(Py_BuildValue("(OOn)", PyTuple_GET_ITEM(state.index.channel[0], 0),
                                                       PyTuple_GET_ITEM(state.index.channel[0], 1), k))
                            : nullptr;
        Ref source = channel ? Ref::steal(PyObject_GetItem(output, plane.get())) : nullptr;
        Ref buffer = source ? getattr(self, state.name.output_buffer) : nullptr;
        if (!buffer || PyObject_SetItem(buffer.get(), channel.get(), source.get()) < 0) {
            return call.fail(line::kPostExtraChannels);
        }
    }
    Ref buffer = getattr(self, state.name.output_buffer);
    return buffer ? buffer.release() : call.fail(line::kPostReturn);
}

// ---- get -----------------------------------------------------------------------------------

// The device number of both bind calls: the model's device, or 0 for host memory.
Ref binding_device_id(PyObject* self, bool on_host) {
    return on_host ? Ref::borrow(state.number.zero) : getattr(self, state.name.device_id);
}

// Points the IO binding at the current input buffer; the output goes to memory that ONNX
// Runtime allocates on the device. On the "cpu" path both are host memory instead: the input
// buffer's host twin, and an output that ONNX Runtime allocates on the host.

// The array whose memory the input binding reads: the input buffer as pre_process returned it,
// or on the "cpu" path its host twin.
Ref buffer_to_bind(PyObject* self, PyObject* input_frame, bool on_host) {
    return on_host ? getattr(self, state.name.host_input_buffer) : Ref::borrow(input_frame);
}

// Its address: `buffer.data.ptr` on the device, `buffer.ctypes.data` on the host.
Ref buffer_address(PyObject* buffer, bool on_host) {
    Ref holder = getattr(buffer, on_host ? state.name.ctypes : state.name.data);
    return holder ? getattr(holder.get(), on_host ? state.name.data : state.name.ptr) : nullptr;
}

// Clears both sides of the binding, binds the input and the output again, and then writes down
// what was bound. Each step reads the `io` attribute anew. As in copy_planes_in, the None returned
// is a mark of success and not a reference for the caller to release.
PyObject* configure_binding(Call& call, PyObject* self, PyObject* input_frame, bool on_host) {
    Ref buffer;  // what was bound, and its address: the record binding_needed compares with
    Ref ptr;
    {
        Ref io = getattr(self, state.name.io);
        if (!io || !call_method0(io.get(), state.name.clear_binding_inputs)) {
            return call.fail(line::kGetClearInputs);
        }
    }
    {
        Ref io = getattr(self, state.name.io);
        if (!io || !call_method0(io.get(), state.name.clear_binding_outputs)) {
            return call.fail(line::kGetClearOutputs);
        }
    }
    {
        Ref io = getattr(self, state.name.io);
        Ref name = io ? getattr(self, state.name.input_name) : nullptr;
        Ref device_id = name ? binding_device_id(self, on_host) : nullptr;
        // Type and shape come from the input buffer even when its host twin supplies the address.
        // That holds because ensure_buffers_body makes the twin as a copy of that buffer, with the
        // same shape and type.
        Ref element_type = device_id ? getattr(input_frame, state.name.dtype) : nullptr;
        Ref shape = element_type ? getattr(input_frame, state.name.shape) : nullptr;
        buffer = shape ? buffer_to_bind(self, input_frame, on_host) : nullptr;
        ptr = buffer ? buffer_address(buffer.get(), on_host) : nullptr;
        if (!ptr) {
            return call.fail(line::kGetBindInput);
        }
        PyObject* device_type = on_host ? state.text.cpu : state.text.cuda;
        // The receiver comes first and is the one positional argument that the call counts. The
        // six values after it follow the order of keywords.bind_input.
        PyObject* bind_args[7] = {io.get(),           name.get(),  device_type, device_id.get(),
                                  element_type.get(), shape.get(), ptr.get()};
        if (!Ref::steal(PyObject_VectorcallMethod(state.name.bind_input, bind_args, 1, state.keywords.bind_input))) {
            return call.fail(line::kGetBindInput);
        }
    }
    {
        // Neither a shape nor an address is given for the output, so its size need not be known
        // before the run. That suits models whose scale factor this code never asks for.
        Ref io = getattr(self, state.name.io);
        Ref name = io ? getattr(self, state.name.output_name) : nullptr;
        Ref device_id = name ? binding_device_id(self, on_host) : nullptr;
        if (!device_id) {
            return call.fail(line::kGetBindOutput);
        }
        PyObject* device_type = on_host ? state.text.cpu : state.text.cuda;
        PyObject* bind_args[4] = {io.get(), name.get(), device_type, device_id.get()};
        if (!Ref::steal(PyObject_VectorcallMethod(state.name.bind_output, bind_args, 1, state.keywords.bind_output))) {
            return call.fail(line::kGetBindOutput);
        }
    }
    {
        Ref shape = getattr(input_frame, state.name.shape);
        if (!shape || setattr(self, state.name.last_input_shape, shape.get()) < 0) {
            return call.fail(line::kGetLastInputShape);
        }
    }
    // The record holds the bound array, so its memory lives as long as the binding reads it.
    Ref bound = Ref::steal(PyTuple_Pack(2, buffer.get(), ptr.get()));
    // Stored after both bind calls have succeeded, with the flag last, so the record of a new
    // binding is never written for one that failed halfway. The tuple pairs the array with the
    // address that was passed to ONNX Runtime.
    if (!bound || setattr(self, state.name.bound_input, bound.get()) < 0 ||
        setattr(self, state.name.binding_configured, Py_True) < 0) {
        return call.fail(line::kGetBindingConfigured);
    }
    return Py_None;
}

// 1 when the binding must be (re)configured for `input_frame`, 0 if not, -1 on error. Besides
// the shape, the array to bind must be the one bound, at the same address: anything may have
// replaced it since, and the old memory may be gone.
int binding_needed(PyObject* self, PyObject* input_frame, bool on_host) {
    // The tests go from the flag to the shape, the form of the record, the array's identity and
    // finally its address; the first that finds a difference settles it. A false flag means that
    // work is needed, so 0 turns into 1 here while -1 is passed on.
    Ref configured = getattr(self, state.name.binding_configured);
    const int truth = configured ? PyObject_IsTrue(configured.get()) : -1;
    if (truth <= 0) {
        return truth < 0 ? -1 : 1;
    }
    Ref last = getattr(self, state.name.last_input_shape);
    Ref shape = last ? getattr(input_frame, state.name.shape) : nullptr;
    const int differs = shape ? shapes_differ(last.get(), shape.get()) : -1;
    // Returns both a difference, 1, and an error, -1; equal shapes go on to the stricter tests.
    if (differs != 0) {
        return differs;
    }
    Ref bound = getattr(self, state.name.bound_input);
    if (!bound) {
        return -1;
    }
    // bound_input is an ordinary attribute that Python code can replace. The form is checked
    // because the tuple macros below read the two slots without any test of their own.
    if (!PyTuple_CheckExact(bound.get()) || PyTuple_GET_SIZE(bound.get()) != 2) {
        return 1;
    }
    Ref buffer = buffer_to_bind(self, input_frame, on_host);
    if (!buffer) {
        return -1;
    }
    // Comparing pointers is enough here: the record holds a reference to the bound array, so no
    // new array can have been given the same object address in the meantime.
    if (buffer.get() != PyTuple_GET_ITEM(bound.get(), 0)) {
        return 1;
    }
    Ref address = buffer_address(buffer.get(), on_host);
    return address ? PyObject_RichCompareBool(address.get(), PyTuple_GET_ITEM(bound.get(), 1), Py_NE) : -1;
}

// `cp.cuda.UnownedMemory(gpu_ptr, 0, None)`, `cp.cuda.MemoryPointer(mem, 0)` and
// `cp.ndarray(shape=shape, dtype=cupy_dtype, memptr=memptr)`: the session's device output as an
// array, with no copy.
Ref wrap_device_output(Call& call, PyObject* shape, PyObject* cupy_dtype, PyObject* gpu_ptr) {
    // Size 0 and owner None mean that CuPy neither frees this memory nor keeps anything alive for
    // it. The array built on top is therefore valid only as long as the OrtValue that owns the
    // memory, and the caller has to hold on to that.
    Ref mem;
    {
        Ref unowned = global_attr(state.name.cp, state.name.cuda);
        unowned = unowned ? getattr(unowned.get(), state.name.UnownedMemory) : nullptr;
        PyObject* mem_args[4] = {nullptr, gpu_ptr, state.number.zero, Py_None};
        mem = unowned ? Ref::steal(PyObject_Vectorcall(unowned.get(), mem_args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                       nullptr))
                      : nullptr;
        if (!mem) {
            call.fail(line::kGetUnownedMemory);
            return nullptr;
        }
    }
    Ref memptr;
    {
        Ref pointer = global_attr(state.name.cp, state.name.cuda);
        pointer = pointer ? getattr(pointer.get(), state.name.MemoryPointer) : nullptr;
        PyObject* ptr_args[3] = {nullptr, mem.get(), state.number.zero};
        memptr = pointer ? Ref::steal(PyObject_Vectorcall(pointer.get(), ptr_args + 1,
                                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr))
                         : nullptr;
        if (!memptr) {
            call.fail(line::kGetMemoryPointer);
            return nullptr;
        }
    }
    Ref ndarray = global_attr(state.name.cp, state.name.ndarray);
    // All three values go by keyword, so the argument count in the call is zero and the flag
    // stands alone. Their order is that of keywords.ndarray.
    PyObject* array_args[4] = {nullptr, shape, cupy_dtype, memptr.get()};
    Ref output_array = ndarray ? Ref::steal(PyObject_Vectorcall(ndarray.get(), array_args + 1,
                                                                PY_VECTORCALL_ARGUMENTS_OFFSET, state.keywords.ndarray))
                               : nullptr;
    if (!output_array) {
        call.fail(line::kGetWrapOutput);
    }
    return output_array;
}

// The whole path of one frame: fill the input buffer, bind it if needed, wait for pending device
// work, run, wrap the output and post-process it. It relies on get_body for the lock and the
// current device, and must not be called without them. `args` is the argument array of `get`, the
// instance followed by the image.
PyObject* get_on_model_device(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    Ref input_frame = call_method(state.name.pre_process, args, 2);
    if (!input_frame) {
        return call.fail(line::kGetPreProcess);
    }
    // On the "cpu" path the session reads the host twin of the input buffer. The copy waits for
    // the writes that pre_process queued.
    const int on_host = binding_on_host(self);
    if (on_host < 0) {
        return call.fail(line::kGetHostCopy);
    }
    if (on_host) {
        // `input_frame.get(out=host)` writes into the existing twin instead of making a new array.
        // The twin's address thus stays the one that is bound, and the binding can be kept from
        // call to call.
        Ref host = getattr(self, state.name.host_input_buffer);
        PyObject* get_args[2] = {input_frame.get(), host.get()};
        if (!host || !Ref::steal(PyObject_VectorcallMethod(state.name.get, get_args, 1, state.keywords.out))) {
            return call.fail(line::kGetHostCopy);
        }
    }
    const int needed = binding_needed(self, input_frame.get(), on_host);
    if (needed < 0) {
        return call.fail(line::kGetBindingTest);
    }
    // configure_binding has recorded its own line on failure, so nothing is added here.
    if (needed && !configure_binding(call, self, input_frame.get(), on_host)) {
        return nullptr;
    }
    // ONNX Runtime's CUDA provider runs on streams of its own and does not wait for CuPy's: wait
    // here for this call's input writes and for every earlier call's copies out of the output
    // block, which this run may overwrite. Other streams' work is the caller's.
    {
        Ref cuda = global_attr(state.name.cp, state.name.cuda);
        Ref stream = cuda ? call_method0(cuda.get(), state.name.get_current_stream) : nullptr;
        if (!stream || !call_method0(stream.get(), state.name.synchronize)) {
            return call.fail(line::kGetWaitForStream);
        }
    }
    {
        // The run leaves its results in the IO binding; the call's own return value is just tested
        // for failure and dropped.
        Ref session = getattr(self, state.name.session);
        Ref io = session ? getattr(self, state.name.io) : nullptr;
        if (!io || !call_method1(session.get(), state.name.run_with_iobinding, io.get())) {
            return call.fail(line::kGetRun);
        }
    }
    // Held until post_process has copied the output out of ONNX Runtime's memory.
    Ref output_ortvalue;
    {
        // One output was bound, so entry 0 is the one named by self.output_name. The count is
        // tested first to give a clear RuntimeError instead of an index error should the list be
        // empty.
        Ref io = getattr(self, state.name.io);
        Ref outputs = io ? call_method0(io.get(), state.name.get_outputs) : nullptr;
        if (!outputs) {
            return call.fail(line::kGetOutputs);
        }
        const Py_ssize_t count = PyObject_Size(outputs.get());
        if (count < 0) {
            return call.fail(line::kGetOutputs);
        }
        if (count == 0) {
            PyErr_SetString(state.builtin.RuntimeError, "The IO binding holds no output value after the run");
            return call.fail(line::kGetOutputs);
        }
        output_ortvalue = Ref::steal(PySequence_GetItem(outputs.get(), 0));
        if (!output_ortvalue) {
            return call.fail(line::kGetOutputs);
        }
    }
    // On an OrtValue `shape` is a method, while on arrays it is an attribute; the same interned
    // name therefore serves both a call here and plain attribute reads elsewhere.
    Ref shape = call_method0(output_ortvalue.get(), state.name.shape);
    if (!shape) {
        return call.fail(line::kGetOutputShape);
    }
    Ref dtype = call_method0(output_ortvalue.get(), state.name.data_type);
    if (!dtype) {
        return call.fail(line::kGetOutputType);
    }
    // The address is asked for on the device path alone. On the host path the pointer stays null,
    // and the branch below that would use it is not taken.
    Ref gpu_ptr = on_host ? nullptr : call_method0(output_ortvalue.get(), state.name.data_ptr);
    if (!on_host && !gpu_ptr) {
        return call.fail(line::kGetOutputPointer);
    }
    // An element type outside the map cannot be read as float32: its memory is smaller. Both
    // paths refuse it alike.
    Ref cupy_dtype;
    {
        // "tensor(float)" gives cp.float32, while a type without an entry, such as "tensor(bool)",
        // gives None from `dict.get` and then the ValueError. On the host path the value found
        // serves purely as this check, because the uploaded array brings its own type.
        Ref dtype_map = getattr(self, state.name.dtype_map);
        cupy_dtype = dtype_map ? call_method1(dtype_map.get(), state.name.get, dtype.get()) : nullptr;
        if (!cupy_dtype) {
            return call.fail(line::kGetDtype);
        }
        if (cupy_dtype.get() == Py_None) {
            PyErr_Format(state.builtin.ValueError, "Unsupported model output element type: %S", dtype.get());
            return call.fail(line::kGetDtype);
        }
    }
    Ref output_array;
    if (on_host) {
        // `cp.asarray(output_ortvalue.numpy())`: the host output uploaded once.
        Ref host_output = call_method0(output_ortvalue.get(), state.name.numpy);
        output_array = host_output ? call_global1(state.name.asarray, host_output.get()) : nullptr;
        if (!output_array) {
            return call.fail(line::kGetUploadOutput);
        }
    } else {
        output_array = wrap_device_output(call, shape.get(), cupy_dtype.get(), gpu_ptr.get());
        if (!output_array) {
            return nullptr;
        }
    }
    // Called through the instance, so an override sees the raw output. On the device path that
    // array's memory belongs to output_ortvalue, which is released on return: an override has to
    // return a copy, never a view of its argument.
    PyObject* post_args[2] = {self, output_array.get()};
    PyObject* result = call_method(state.name.post_process, post_args, 2).release();
    return result != nullptr ? result : call.fail(line::kGetPostProcess);
}

// One call at a time per instance: the buffers and the binding are the instance's, and two runs
// on one binding crash ONNX Runtime. The lock is re-entrant, so an override that calls get again
// on this thread goes on; other threads wait with the interpreter lock released. Every device step
// runs on the model's device, and the caller's device is current again afterwards.
PyObject* get_body(Call& call, PyObject* const* args) {
    // The lock is kept in a local variable, so the release below goes to the very lock that was
    // taken, even if the attribute is replaced during the call. Until acquire has succeeded there
    // is nothing to release, hence the direct return on failure.
    PyObject* self = args[0];
    Ref lock = getattr(self, state.name.call_lock);
    if (!lock || !call_method0(lock.get(), state.name.acquire)) {
        return call.fail(line::kGetLockAndDevice);
    }
    Ref result;
    bool device_failed = false;
    {
        // The lambda keeps the image in `result` and reports just success or failure. A failure
        // inside has already recorded its line, so this function adds one only for the lock and
        // the device steps.
        const tw::WithOutcome outcome = run_on_model_device(self, [&call, &result, args] {
            result = Ref::steal(get_on_model_device(call, args));
            return result ? 0 : -1;
        });
        device_failed = outcome == tw::WithOutcome::kEnterFailed || outcome == tw::WithOutcome::kExitFailed;
        if (outcome == tw::WithOutcome::kExitFailed) {
            // The image may be complete at this point, but leaving the device context raised an
            // exception. A value must not be returned while an exception is set, so it is dropped.
            result.reset();
        } else if (outcome == tw::WithOutcome::kSuppressed) {
            result = Ref::borrow(Py_None);  // as after a `with` whose manager swallowed the error
        }
    }
    // Runs after success and failure alike, so an exception in one frame does not leave the
    // instance locked. The device context has been left by now, which means that a waiting thread
    // starts only when this call no longer switches devices.
    if (tw::run_finally([&lock] { return call_method0(lock.get(), state.name.release) ? 0 : -1; }) < 0) {
        return call.fail(line::kGetLockAndDevice);
    }
    if (device_failed) {
        return call.fail(line::kGetLockAndDevice);
    }
    // Null after a failed body, which is right: the exception is set and its line recorded further
    // down.
    return result.release();
}

// ---- the class -------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "ONNX-based image upscaler with CUDA and CPU provider support.\n\n"
    "    This class provides optimized inference for ONNX upscaling models with automatic\n"
    "    fallback handling for type inconsistencies and efficient memory management.\n"
    "    ";

// The order here is the order of `args` in init_body, which reads them by number.
const char* const kInitParams[] = {"self", "model_path", "model_bytes", "device_id", "provider_options"};
const tw::Annotation kInitAnnotations[] = {{"model_path", "str | None"},
                                           {"model_bytes", "bytes | None"},
                                           {"device_id", "int"},
                                           {"provider_options", "list | None"},
                                           {"return", "None"}};
// One row per parameter, in the same order as kInitParams. The flag is true for model_path,
// model_bytes and provider_options, the three whose default is None.
const tw::Admission kInitAdmissions[] = {
    {nullptr, false}, {&PyUnicode_Type, true}, {&PyBytes_Type, true}, {&PyLong_Type, false}, {&PyList_Type, true}};
// Starts with the parameters in their own order, followed by the other local names of the method.
const char* const kInitLocals[] = {"self",          "model_path",  "model_bytes", "device_id", "provider_options",
                                   "providers",     "sess_options", "f",          "e",         "error_msg",
                                   "cpu_providers", "cpu_provider_options",       "relaxed_sess_options",
                                   "retry_e",       "active_providers"};

const char* const kEnsureParams[] = {"self", "input_shape"};
const char* const kEnsureLocals[] = {"self", "input_shape", "channels", "processed_shape"};

const char* const kPreParams[] = {"self", "input_frame"};
const tw::Annotation kPreAnnotations[] = {{"input_frame", "cp.ndarray"}, {"return", "cp.ndarray"}};

const char* const kPostParams[] = {"self", "output_frame"};
const tw::Annotation kPostAnnotations[] = {{"output_frame", "cp.ndarray"}, {"return", "cp.ndarray"}};

const char* const kGetParams[] = {"self", "image"};
const tw::Annotation kGetAnnotations[] = {{"image", "cp.ndarray"}, {"return", "cp.ndarray"}};
const char* const kGetLocals[] = {"self",  "image",   "input_frame", "output_ortvalue", "shape",       "dtype",
                                  "gpu_ptr", "cupy_dtype", "mem",     "memptr",          "output_array"};

// `__init__` has to stay the first entry, because make_class gives init_defaults to entry 0 and no
// defaults to the others. The first text of an entry is also its key in the class namespace, so it
// decides the name under which call_method finds the function.
const tw::FunctionDef kMethods[] = {
    {"__init__", "ModelEnlarger.__init__",
     "Initialize the model enlarger.\n\n"
     "        Args:\n"
     "            model_path: Path to the ONNX model file. Either this or model_bytes must be provided.\n"
     "            model_bytes: Raw bytes of the ONNX model. Either this or model_path must be provided.\n"
     "            device_id: CUDA device ID to use for inference.\n"
     "            provider_options: Custom provider options for ONNX Runtime.\n\n"
     "        Raises:\n"
     "            ValueError: If neither model_path nor model_bytes is provided.\n"
     "            RuntimeError: If ONNX model cannot be loaded due to type inconsistencies.\n"
     "        ",
     line::kInit, kInitParams, count(kInitParams), kInitLocals, count(kInitLocals), kInitAnnotations,
     count(kInitAnnotations), kInitAdmissions, init_body, line::kEnsureBuffers - 1},
    {"_ensure_buffers", "ModelEnlarger._ensure_buffers",
     "Ensure necessary buffers are allocated for the given input shape.\n\n"
     "        Args:\n"
     "            input_shape: Shape of the input image as (height, width, channels).\n"
     "        ",
     line::kEnsureBuffers, kEnsureParams, count(kEnsureParams), kEnsureLocals, count(kEnsureLocals), nullptr, 0,
     nullptr, ensure_buffers_body, line::kPreProcess - 1},
    {"pre_process", "ModelEnlarger.pre_process",
     "Preprocess input frame for ONNX inference.\n\n"
     "        Converts BGR to RGB, handles different channel configurations,\n"
     "        and transforms from HWC to NCHW format.\n\n"
     "        Args:\n"
     "            input_frame: Input image array in HWC format.\n\n"
     "        Returns:\n"
     "            Preprocessed image array in NCHW format ready for inference.\n"
     "        ",
     line::kPreProcess, kPreParams, count(kPreParams), kPreParams, count(kPreParams), kPreAnnotations,
     count(kPreAnnotations), nullptr, pre_process_body, line::kPostProcess - 1},
    {"post_process", "ModelEnlarger.post_process",
     "Post-process ONNX inference output.\n\n"
     "        Converts from NCHW to HWC format and RGB back to BGR.\n\n"
     "        Args:\n"
     "            output_frame: Model output in NCHW format.\n\n"
     "        Returns:\n"
     "            Post-processed image array in HWC BGR format.\n"
     "        ",
     line::kPostProcess, kPostParams, count(kPostParams), kPostParams, count(kPostParams), kPostAnnotations,
     count(kPostAnnotations), nullptr, post_process_body, line::kGet - 1},
    {"get", "ModelEnlarger.get",
     "Internal method to perform upscaling on a single image.\n\n"
     "        Args:\n"
     "            image: Single image array to upscale.\n\n"
     "        Returns:\n"
     "            Upscaled image array.\n"
     "        ",
     line::kGet, kGetParams, count(kGetParams), kGetLocals, count(kGetLocals), kGetAnnotations,
     count(kGetAnnotations), nullptr, get_body, line::kGetPostProcess},
};

// ---- module initialisation ---------------------------------------------------------------------

int make_constants() {
    // `ready` is set at the very end, so an attempt that fails halfway is repeated in full at the
    // next import, while a completed one is not done twice.
    if (state.ready) {
        return 0;
    }
// `#n` turns the member's own name into the text to intern, which keeps the two identical.
#define TW_MAKE(n)                                         \
    if (!tw::keep(state.name.n, tw::intern(#n))) {         \
        return -1;                                         \
    }
    TW_NAMES(TW_MAKE)
#undef TW_MAKE
    ModuleState::Texts& text = state.text;
    // The first group is interned, as it holds keys, values and search texts that are used again
    // and again. The second group, the messages, is made as plain strings because they are only
    // printed or joined to an error text.
    if (tw::make_texts(tw::intern, {{&text.cuda, "cuda"},
                                    {&text.cpu, "cpu"},
                                    {&text.cuda_provider, "CUDAExecutionProvider"},
                                    {&text.cpu_provider, "CPUExecutionProvider"},
                                    {&text.rb, "rb"},
                                    {&text.empty, ""},
                                    {&text.prepacking_key, "session.disable_prepacking"},
                                    {&text.prepacking_value, "1"},
                                    {&text.type_error, "type error"},
                                    {&text.layernormalization, "layernormalization"},
                                    {&text.bound_to_different_types, "bound to different types"},
                                    {&text.dtype_keys[0], "tensor(float)"},
                                    {&text.dtype_keys[1], "tensor(float16)"},
                                    {&text.dtype_keys[2], "tensor(double)"},
                                    {&text.dtype_keys[3], "tensor(int32)"},
                                    {&text.dtype_keys[4], "tensor(int64)"},
                                    {&text.dtype_keys[5], "tensor(uint8)"}}) < 0 ||
        tw::make_texts(PyUnicode_FromString,
                       {{&text.msg_detected, "\u26a0\ufe0f Type inconsistency detected in ONNX model: "},
                        {&text.msg_attempting,
                         "\U0001f527 Attempting to fix with CPU provider and relaxed settings..."},
                        {&text.msg_loaded, "\u2705 Successfully loaded model with CPU provider"},
                        {&text.msg_cpu_failed, "\u274c CPU provider also failed: "},
                        {&text.msg_suggestions[0], "\U0001f4a1 Suggestions:"},
                        {&text.msg_suggestions[1],
                         "   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)"},
                        {&text.msg_suggestions[2], "   2. Use PyTorch inference instead"},
                        {&text.msg_suggestions[3],
                         "   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx"},
                        {&text.msg_unresolved, "ONNX model type inconsistency cannot be resolved. Original error: "}}) <
            0) {
        return -1;
    }
    ModuleState::Numbers& number = state.number;
    if (tw::make_numbers({{&number.zero, 0},
                          {&number.one, 1},
                          {&number.two, 2},
                          {&number.three, 3},
                          {&number.four, 4},
                          {&number.minus_one, -1},
                          {&number.fatal_log_level, 4}}) < 0) {
        return -1;
    }
    // A slice without bounds, the `:` of an index expression. One object serves all three channel
    // tuples: Py_BuildValue adds its own references, so this one may be dropped afterwards. For k
    // = 2 the loop makes (0, 2) and (:, :, 2).
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!all) {
        return -1;
    }
    for (int k = 0; k < 3; ++k) {
        if (!tw::keep(state.index.plane[k], Py_BuildValue("(ii)", 0, k)) ||
            !tw::keep(state.index.channel[k], Py_BuildValue("(OOi)", all.get(), all.get(), k))) {
            return -1;
        }
    }
    ModuleState::Keywords& keywords = state.keywords;
    if (!tw::keep(keywords.dtype, tw::tuple_of_names({"dtype"})) ||
        !tw::keep(keywords.bind_input,
                  tw::tuple_of_names({"name", "device_type", "device_id", "element_type", "shape", "buffer_ptr"})) ||
        !tw::keep(keywords.bind_output, tw::tuple_of_names({"name", "device_type", "device_id"})) ||
        !tw::keep(keywords.session, tw::tuple_of_names({"sess_options", "providers", "provider_options"})) ||
        !tw::keep(keywords.ndarray, tw::tuple_of_names({"shape", "dtype", "memptr"})) ||
        !tw::keep(keywords.out, tw::tuple_of_names({"out"})) ||
        !tw::keep(state.init_defaults, PyTuple_Pack(4, Py_None, Py_None, number.zero, Py_None))) {
        return -1;
    }
    // choose_binding_device calls this type once per instance. Fetching it here means that a
    // missing type stops the import and not the construction of an enlarger.
    Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
    if (!thread || !tw::keep(state.rlock_type, PyObject_GetAttrString(thread.get(), "RLock"))) {
        return -1;
    }
    state.ready = true;
    return 0;
}

int take_builtins() {
    // Not covered by the `ready` flag: module_exec calls this on each attempt that gets past
    // make_constants, so the entries are looked up again after a failed import.
    ModuleState::Builtins& builtin = state.builtin;
    return tw::take_builtins(state.record.builtins(), {{&builtin.ValueError, "ValueError"},
                                                       {&builtin.open, "open"},
                                                       {&builtin.print, "print"},
                                                       {&builtin.RuntimeError, "RuntimeError"},
                                                       {&builtin.AssertionError, "AssertionError"},
                                                       {&builtin.RuntimeWarning, "RuntimeWarning"}});
}

// class ModelEnlarger: built as type("ModelEnlarger", (), namespace). On failure `failed_line`
// names the statement: a method's definition line while its function is made, else the class.
Ref make_class(int& failed_line) {
    // Set first, so that any failure outside the method loop, including the final call of `type`,
    // is reported as the class statement's line. The loop replaces it just before it returns
    // early.
    failed_line = line::kCreateClass;
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyUnicode_FromString(state.record.full_name()));
    Ref doc = Ref::steal(PyUnicode_FromString(kClassDoc));
    Ref bases = Ref::steal(PyTuple_New(0));
    // `__module__` is set by hand because `type` would otherwise take it from the Python frame
    // that happens to be running, which here is the importing code and not this module.
    if (!ns || !module_name || !doc || !bases || PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", state.name.ModelEnlarger) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
        return nullptr;
    }
    for (const tw::FunctionDef& def : kMethods) {
        // Only the constructor has optional parameters. It is recognised by its address as the
        // first entry of kMethods, not by its name.
        PyObject* defaults = &def == &kMethods[0] ? state.init_defaults : nullptr;
        Ref method = tw::make_function(def, state.record.home(), defaults);
        if (!method || PyDict_SetItemString(ns.get(), def.name, method.get()) < 0) {
            failed_line = def.first_line;
            return nullptr;
        }
    }
    // The equivalent of `type("ModelEnlarger", (), ns)`. With no bases given the class derives
    // from object, and `type` copies the namespace, so the dict can be dropped after the call.
    PyObject* type_args[4] = {nullptr, state.name.ModelEnlarger, bases.get(), ns.get()};
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args + 1,
                                          3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Runs the module body: constants, function type and built-ins first, then the imports, the class
// and the `__test__` dict. A positive answer from begin_exec ends the call as a success without
// repeating any of this, a negative one is an error, and 0 means go on.
int module_exec(PyObject* module) {
    tw::ModuleRecord& record = state.record;
    const int begun = record.begin_exec(module);
    if (begun != 0) {
        return begun > 0 ? 0 : -1;
    }
    if (record.warn_on_version_mismatch() < 0 || make_constants() < 0 ||
        tw::ready_function_type("tarnwell.upscale.model_enlarger.native_function") < 0) {
        // Up to this point no statement of the module has begun, so there is no line to report;
        // later failures go through fail_init with the line of their statement.
        return record.abandon();
    }
    if (take_builtins() < 0) {
        return record.fail_init(line::kImportCupy);
    }
    PyObject* globals = record.globals();
    {
        // Bound under the short name `cp`, the name that the methods pass to global_attr when they
        // run.
        Ref cupy = tw::import_module(state.name.cupy, globals, nullptr, 0);
        if (!cupy || PyDict_SetItem(globals, state.name.cp, cupy.get()) < 0) {
            return record.fail_init(line::kImportCupy);
        }
    }
    {
        Ref ort = tw::import_module(state.name.onnxruntime, globals, nullptr, 0);
        if (!ort || PyDict_SetItem(globals, state.name.onnxruntime, ort.get()) < 0) {
            return record.fail_init(line::kImportOnnxruntime);
        }
    }
    {
        int failed_line = 0;
        Ref cls = make_class(failed_line);
        if (!cls) {
            return record.fail_init(failed_line);
        }
        // Binding comes last for the class, after it is complete, so that Python code never finds
        // a ModelEnlarger without its methods.
        if (PyDict_SetItem(globals, state.name.ModelEnlarger, cls.get()) < 0) {
            return record.fail_init(line::kCreateClass);
        }
    }
    {
        // `__test__` is a name that doctest looks up in a module to find further tests; an empty
        // dict adds none.
        Ref test = Ref::steal(PyDict_New());
        if (!test || PyDict_SetItem(globals, state.name.__test__, test.get()) < 0) {
            return record.fail_init(line::kTestDict);
        }
    }
    return 0;
}

TW_MODULE_DEFINITION("model_enlarger", state.record, module_exec)

}  // namespace

// Hands the definition to the import system and creates nothing itself. The interpreter makes the
// module from it and then runs module_exec, so an import error shows up in that second step.
// module_def comes from the TW_MODULE_DEFINITION macro above.
PyMODINIT_FUNC PyInit_model_enlarger() { return PyModuleDef_Init(&module_def); }
