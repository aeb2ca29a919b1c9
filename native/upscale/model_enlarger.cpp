// tarnwell.upscale.model_enlarger: the ModelEnlarger class, which upscales a device image
// with an ONNX model through ONNX Runtime's IO binding. Every pixel stays on the device.
#include "attribute_site.hpp"
#include "calls.hpp"
#include "function.hpp"
#include "instance.hpp"
#include "module.hpp"

namespace {

using tw::Call;
using tw::Ref;
using tw::call1;
using tw::call_method0;
using tw::call_method1;
using tw::count;

// Traceback lines of the module's statements: module level, definition lines, then the
// statements of each method body in order.
namespace line {
constexpr int kImportCupy = 1;
constexpr int kImportOnnxruntime = 2;
constexpr int kCreateClass = 5;
constexpr int kTestDict = 1;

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
constexpr int kInitRetryFailed = 86;  // first of the printed suggestions
constexpr int kInitUnresolved = 91;
constexpr int kInitInputName = 96;
constexpr int kInitOutputName = 97;
constexpr int kInitIoBinding = 98;
constexpr int kInitDtypeMap = 101;
constexpr int kInitBufferState = 109;

constexpr int kEnsureBuffers = 124;
constexpr int kEnsureShapeLength = 130;
constexpr int kEnsureChannels = 131;
constexpr int kEnsureProcessedShape = 132;
constexpr int kEnsureBufferTest = 133;
constexpr int kEnsureAllocate = 135;
constexpr int kEnsureClearBinding = 136;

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
constexpr int kPostAllocate = 187;
constexpr int kPostCopy = 189;  // channels 0, 1, 2 on 189, 190, 191
constexpr int kPostExtraChannels = 192;
constexpr int kPostReturn = 194;

constexpr int kGet = 197;
constexpr int kGetPreProcess = 207;
constexpr int kGetBindingTest = 209;
constexpr int kGetClearInputs = 210;
constexpr int kGetClearOutputs = 211;
constexpr int kGetBindInput = 212;
constexpr int kGetBindOutput = 220;
constexpr int kGetLastInputShape = 225;
constexpr int kGetBindingConfigured = 226;
constexpr int kGetRun = 228;
constexpr int kGetOutputs = 230;
constexpr int kGetOutputShape = 231;
constexpr int kGetOutputType = 232;
constexpr int kGetOutputPointer = 233;
constexpr int kGetDtype = 235;
constexpr int kGetUnownedMemory = 238;
constexpr int kGetMemoryPointer = 239;
constexpr int kGetWrapOutput = 240;
constexpr int kGetPostProcess = 242;
}  // namespace line

tw::ModuleRecord record("model_enlarger", "tarnwell.upscale.model_enlarger", "upscale/model_enlarger");

// Interned names, made once at exec.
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
    X(__enter__) X(__exit__) X(cupy)

struct Constants {
#define TW_DECLARE(n) PyObject* n = nullptr;
    TW_NAMES(TW_DECLARE)
#undef TW_DECLARE
    PyObject* cuda_text = nullptr;  // "cuda", the device type of both bind calls
    PyObject* cuda_provider = nullptr;
    PyObject* cpu_provider = nullptr;
    PyObject* rb = nullptr;
    PyObject* empty_text = nullptr;
    PyObject* prepacking_key = nullptr;
    PyObject* prepacking_value = nullptr;
    PyObject* type_error_text = nullptr;
    PyObject* layernorm_text = nullptr;
    PyObject* bound_text = nullptr;
    PyObject* msg_detected = nullptr;
    PyObject* msg_attempting = nullptr;
    PyObject* msg_loaded = nullptr;
    PyObject* msg_cpu_failed = nullptr;
    PyObject* msg_suggestions[4] = {};
    PyObject* msg_unresolved = nullptr;
    PyObject* dtype_keys[6] = {};
    PyObject* int0 = nullptr;
    PyObject* int1 = nullptr;
    PyObject* int3 = nullptr;
    PyObject* int4 = nullptr;
    PyObject* int2 = nullptr;
    PyObject* int_minus1 = nullptr;
    PyObject* severity = nullptr;   // 4, the fatal-only log level
    PyObject* plane[3] = {};        // (0, k)
    PyObject* channel[3] = {};      // (:, :, k)
    PyObject* kw_dtype = nullptr;         // ("dtype",)
    PyObject* kw_bind_input = nullptr;    // the six keywords of bind_input
    PyObject* kw_bind_output = nullptr;
    PyObject* kw_session = nullptr;       // sess_options, providers, provider_options
    PyObject* kw_ndarray = nullptr;       // shape, dtype, memptr
    PyObject* defaults = nullptr;         // (None, None, 0, None)
    bool ready = false;
};
Constants K;

// Built-ins taken once at exec.
struct Builtins {
    PyObject* ValueError = nullptr;
    PyObject* open = nullptr;
    PyObject* print = nullptr;
    PyObject* RuntimeError = nullptr;
    PyObject* AssertionError = nullptr;
} B;

// The instance attributes and the methods that call each other: read, written and called
// through the instance dict while the class defines none of the attributes.
PyObject* const* const kInstanceAttributes[] = {&K.device_id,     &K.provider_options, &K.providers,
                                                &K.session,       &K.input_name,       &K.output_name,
                                                &K.io,            &K.dtype_map,        &K.input_buffer,
                                                &K.output_buffer, &K.last_input_shape, &K.binding_configured};
PyObject* const* const kInstanceMethods[] = {&K._ensure_buffers, &K.pre_process, &K.post_process};
// Positions in kInstanceAttributes, by attribute name.
namespace attr {
constexpr int device_id = 0, provider_options = 1, providers = 2, session = 3, input_name = 4, output_name = 5,
              io = 6, dtype_map = 7, input_buffer = 8, output_buffer = 9, last_input_shape = 10,
              binding_configured = 11;
}  // namespace attr
constexpr int kEnsureBuffersMethod = 0;
constexpr int kPreProcessMethod = 1;
constexpr int kPostProcessMethod = 2;
static_assert(count(kInstanceAttributes) == attr::binding_configured + 1, "one position per attribute");
tw::InstanceAccess kInstance(kInstanceAttributes, count(kInstanceAttributes), kInstanceMethods, count(kInstanceMethods));
using View = tw::InstanceAccess::View;

// ---- small call helpers -------------------------------------------------------------------

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

inline int setattr(PyObject* obj, PyObject* name, PyObject* value) { return PyObject_SetAttr(obj, name, value); }

inline Ref global(PyObject* name) { return record.global(name); }

// `module_global.attr`, each looked up at the moment of use; `site` is that place in the code.
inline Ref global_attr(PyObject* name, PyObject* attr, tw::AttributeSite& site) {
    Ref owner = global(name);
    return owner ? site.read(owner.get(), attr) : nullptr;
}

// The per-frame attribute reads of outside objects, one site each.
struct {
    tw::AttributeSite empty_in, float32_in, empty_out, cuda_unowned, unowned, cuda_pointer, pointer, ndarray;
} sites;

// Truth value of `a OP b`; -1 on error.
inline int compare(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// Truth value of `a OP n` where `n_object` is the int n; exact ints are compared here.
inline int compare_int(PyObject* a, PyObject* n_object, long n, int op) {
    if (PyLong_CheckExact(a)) {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(a, &overflow);
        if (!overflow) {
            return op == Py_GE ? value >= n : value == n;
        }
    }
    return compare(a, n_object, op);
}

// Truth value of `a != b` for shapes. Tuples of small exact ints, the usual case, are
// compared here; the answer is the one tuple comparison would give.
int shapes_differ(PyObject* a, PyObject* b) {
    if (PyTuple_CheckExact(a) && PyTuple_CheckExact(b)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(a);
        if (n != PyTuple_GET_SIZE(b)) {
            return 1;
        }
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            PyObject* x = PyTuple_GET_ITEM(a, i);
            PyObject* y = PyTuple_GET_ITEM(b, i);
            if (x == y) {
                continue;
            }
            if (!PyLong_CheckExact(x) || !PyLong_CheckExact(y)) {
                plain = false;
                break;
            }
            int overflow_x = 0, overflow_y = 0;
            const long vx = PyLong_AsLongAndOverflow(x, &overflow_x);
            const long vy = PyLong_AsLongAndOverflow(y, &overflow_y);
            if (overflow_x || overflow_y) {
                plain = false;
                break;
            }
            if (vx != vy) {
                return 1;
            }
        }
        if (plain) {
            return 0;
        }
    }
    return compare(a, b, Py_NE);
}

// `seq[index]`, straight from an exact tuple; `index_object` is the same index as an int.
inline Ref item(PyObject* seq, Py_ssize_t index, PyObject* index_object) {
    if (PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(seq);
        const Py_ssize_t at = index < 0 ? index + n : index;
        if (at >= 0 && at < n) {
            return Ref::borrow(PyTuple_GET_ITEM(seq, at));
        }
    }
    return Ref::steal(PyObject_GetItem(seq, index_object));
}

inline int print_line(PyObject* text) {
    Ref result = call1(B.print, text);
    return result ? 0 : -1;
}

// ---- __init__ ---------------------------------------------------------------------------

// `with open(model_path, "rb") as f: model_bytes = f.read()`, the file closed on every path.
Ref read_model_file(Call& call, PyObject* model_path) {
    PyObject* open_args[3] = {nullptr, model_path, K.rb};
    Ref file = Ref::steal(PyObject_Vectorcall(B.open, open_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!file) {
        call.fail(line::kInitOpenModel);
        return nullptr;
    }
    Ref enter = getattr(file.get(), K.__enter__);
    Ref exit = enter ? getattr(file.get(), K.__exit__) : nullptr;
    Ref f = exit ? Ref::steal(PyObject_CallNoArgs(enter.get())) : nullptr;
    if (!f) {
        call.fail(line::kInitOpenModel);
        return nullptr;
    }
    Ref data = call_method0(f.get(), K.read);
    if (data && tw::check_exact_or_none(data.get(), &PyBytes_Type) < 0) {
        data.reset();
    }
    if (!data) {
        tw::PendingError error;
        PyObject* exit_args[3] = {error.type(), error.value(), error.traceback() ? error.traceback() : Py_None};
        Ref suppressed = Ref::steal(PyObject_Vectorcall(exit.get(), exit_args, 3, nullptr));
        if (!suppressed) {
            call.fail(line::kInitReadModel);
            return nullptr;
        }
        const int truth = PyObject_IsTrue(suppressed.get());
        if (truth == 0) {
            error.restore();
        }
        if (truth != 1) {
            call.fail(line::kInitReadModel);
            return nullptr;
        }
        return Ref::borrow(Py_None);  // the context manager swallowed the error
    }
    PyObject* none_args[3] = {Py_None, Py_None, Py_None};
    Ref closed = Ref::steal(PyObject_Vectorcall(exit.get(), none_args, 3, nullptr));
    if (!closed) {
        call.fail(line::kInitOpenModel);
        return nullptr;
    }
    return data;
}

// onnxruntime.InferenceSession(model_bytes, sess_options=..., providers=..., provider_options=...)
Ref create_session(PyObject* model_bytes, PyObject* sess_options, PyObject* providers, PyObject* provider_options) {
    static tw::AttributeSite site;
    Ref factory = global_attr(K.onnxruntime, K.InferenceSession, site);
    if (!factory) {
        return nullptr;
    }
    PyObject* args[5] = {nullptr, model_bytes, sess_options, providers, provider_options};
    return Ref::steal(PyObject_Vectorcall(factory.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_session));
}

// Session options with the given optimisation level; the first attempt also turns on the
// memory pattern and the CPU arena.
Ref make_session_options(Call& call, bool relaxed) {
    static tw::AttributeSite site;
    Ref factory = global_attr(K.onnxruntime, K.SessionOptions, site);
    Ref options = factory ? Ref::steal(PyObject_CallNoArgs(factory.get())) : nullptr;
    if (!options) {
        call.fail(relaxed ? line::kInitRelaxedOptions : line::kInitSessionOptions);
        return nullptr;
    }
    if (setattr(options.get(), K.log_severity_level, K.severity) < 0) {
        call.fail(relaxed ? line::kInitRelaxedLogSeverity : line::kInitLogSeverity);
        return nullptr;
    }
    if (!relaxed) {
        if (setattr(options.get(), K.enable_mem_pattern, Py_True) < 0) {
            call.fail(line::kInitMemPattern);
            return nullptr;
        }
        if (setattr(options.get(), K.enable_cpu_mem_arena, Py_True) < 0) {
            call.fail(line::kInitCpuMemArena);
            return nullptr;
        }
    }
    {
        static tw::AttributeSite site;
        Ref levels = global_attr(K.onnxruntime, K.GraphOptimizationLevel, site);
        Ref level = levels ? getattr(levels.get(), relaxed ? K.ORT_DISABLE_ALL : K.ORT_ENABLE_ALL) : nullptr;
        if (!level || setattr(options.get(), K.graph_optimization_level, level.get()) < 0) {
            call.fail(relaxed ? line::kInitRelaxedOptimizationLevel : line::kInitOptimizationLevel);
            return nullptr;
        }
    }
    PyObject* args[3] = {options.get(), K.prepacking_key, K.prepacking_value};
    Ref done = Ref::steal(PyObject_VectorcallMethod(K.add_session_config_entry, args, 3, nullptr));
    if (!done) {
        call.fail(relaxed ? line::kInitRelaxedDisablePrepacking : line::kInitDisablePrepacking);
        return nullptr;
    }
    return options;
}

Ref new_list(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyList_SET_ITEM(list.get(), i++, item);  // steals; items are new references or NULL
        if (item == nullptr) {
            return nullptr;
        }
    }
    return list;
}

// Does this session-creation error read as an element-type inconsistency of the model?
// 1 yes, 0 no, -1 error.
int is_type_inconsistency(PyObject* error) {
    Ref text = Ref::steal(PyObject_Str(error));
    Ref lowered = text ? call_method0(text.get(), K.lower) : nullptr;
    if (!lowered) {
        return -1;
    }
    int found = PySequence_Contains(lowered.get(), K.type_error_text);
    if (found != 1) {
        return found;
    }
    found = PySequence_Contains(lowered.get(), K.layernorm_text);
    if (found != 0) {
        return found;
    }
    return PySequence_Contains(lowered.get(), K.bound_text);
}

// "<prefix>" + format(error, "")
Ref message_with(PyObject* prefix, PyObject* error) {
    Ref text = Ref::steal(PyObject_Format(error, K.empty_text));
    return text ? Ref::steal(PyUnicode_Concat(prefix, text.get())) : nullptr;
}

// The answer to a failed session creation (the error is pending): a CPU-only session with
// graph optimisation off for a type-inconsistent model, otherwise the error unchanged.
// Returns 0 with `self.session` stored, or -1 with an exception.
int recover_session(Call& call, const View& me, PyObject* model_bytes) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        call.fail(line::kInitCreateSession);
        return -1;
    }
    tw::PendingError first;
    int matched;
    {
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
    tw::HandlingScope handling(first);
    {
        Ref m1 = message_with(K.msg_detected, first.value());
        if (!m1 || print_line(m1.get()) < 0) {
            call.fail(line::kInitPrintDetected);
            return -1;
        }
    }
    if (print_line(K.msg_attempting) < 0) {
        call.fail(line::kInitPrintAttempting);
        return -1;
    }
    Ref cpu_providers = new_list({Py_NewRef(K.cpu_provider)});
    if (!cpu_providers) {
        call.fail(line::kInitCpuProviders);
        return -1;
    }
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
        if (session && me.set(attr::session, session.get()) == 0 && print_line(K.msg_loaded) == 0 &&
            me.set(attr::providers, cpu_providers.get()) == 0 &&
            me.set(attr::provider_options, cpu_provider_options.get()) == 0) {
            return 0;
        }
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        call.fail(line::kInitCreateSession);
        return -1;
    }
    tw::PendingError retry;
    tw::HandlingScope handling_retry(retry);
    {
        Ref m4 = message_with(K.msg_cpu_failed, retry.value());
        if (!m4 || print_line(m4.get()) < 0) {
            call.fail(line::kInitRetryFailed);
            return -1;
        }
    }
    if (print_line(K.msg_suggestions[0]) < 0 || print_line(K.msg_suggestions[1]) < 0 ||
        print_line(K.msg_suggestions[2]) < 0 || print_line(K.msg_suggestions[3]) < 0) {
        call.fail(line::kInitRetryFailed + 1);
        return -1;
    }
    Ref message = message_with(K.msg_unresolved, first.value());
    if (message) {
        tw::raise_new(B.RuntimeError, message.get());  // the retry's exception is being handled
    }
    call.fail(line::kInitUnresolved);
    return -1;
}

// The name of the first entry of `session.get_inputs()` (or get_outputs()).
Ref first_name(Call& call, const View& me, PyObject* getter, const char* what, int at) {
    Ref session = me.get(attr::session);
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
        PyErr_Format(B.ValueError, "The ONNX model declares no %s; ModelEnlarger needs one", what);
        call.fail(at);
        return nullptr;
    }
    Ref first = Ref::steal(PySequence_GetItem(entries.get(), 0));
    Ref name = first ? getattr(first.get(), K.name) : nullptr;
    if (!name) {
        call.fail(at);
    }
    return name;
}

PyObject* init_body(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    const View me = kInstance.open(self);
    PyObject* model_path = args[1];
    Ref model_bytes = Ref::borrow(args[2]);
    PyObject* device_id = args[3];
    PyObject* provider_options = args[4];

    if (me.set(attr::device_id, device_id) < 0) {
        return call.fail(line::kInitDeviceId);
    }
    Ref providers = new_list({Py_NewRef(K.cuda_provider), Py_NewRef(K.cpu_provider)});
    if (!providers) {
        return call.fail(line::kInitProviders);
    }
    if (provider_options == Py_None) {
        Ref device_text = Ref::steal(PyObject_Str(device_id));
        Ref cuda_options = device_text ? Ref::steal(PyDict_New()) : nullptr;
        if (!cuda_options || PyDict_SetItem(cuda_options.get(), K.device_id, device_text.get()) < 0) {
            return call.fail(line::kInitDefaultProviderOptions);
        }
        Ref defaults = new_list({cuda_options.release(), PyDict_New()});
        if (!defaults || me.set(attr::provider_options, defaults.get()) < 0) {
            return call.fail(line::kInitDefaultProviderOptions);
        }
    } else if (me.set(attr::provider_options, provider_options) < 0) {
        return call.fail(line::kInitProviderOptions);
    }

    Ref sess_options = make_session_options(call, false);
    if (!sess_options) {
        return nullptr;
    }

    if (model_bytes.get() == Py_None) {
        if (model_path == Py_None) {
            PyErr_SetString(B.ValueError, "model_path or model_bytes is required");
            return call.fail(line::kInitModelRequired);
        }
        model_bytes = read_model_file(call, model_path);
        if (!model_bytes) {
            return nullptr;
        }
    }

    {
        Ref options = me.get(attr::provider_options);
        Ref session = options ? create_session(model_bytes.get(), sess_options.get(), providers.get(), options.get())
                              : nullptr;
        if (!session || me.set(attr::session, session.get()) < 0) {
            if (recover_session(call, me, model_bytes.get()) < 0) {
                return nullptr;
            }
        }
    }

    Ref input_name = first_name(call, me, K.get_inputs, "inputs", line::kInitInputName);
    if (!input_name || me.set(attr::input_name, input_name.get()) < 0) {
        return call.fail(line::kInitInputName);
    }
    Ref output_name = first_name(call, me, K.get_outputs, "outputs", line::kInitOutputName);
    if (!output_name || me.set(attr::output_name, output_name.get()) < 0) {
        return call.fail(line::kInitOutputName);
    }
    {
        Ref session = me.get(attr::session);
        Ref io = session ? call_method0(session.get(), K.io_binding) : nullptr;
        if (!io || me.set(attr::io, io.get()) < 0) {
            return call.fail(line::kInitIoBinding);
        }
    }
    {
        Ref dtype_map = Ref::steal(PyDict_New());
        if (!dtype_map) {
            return call.fail(line::kInitDtypeMap);
        }
        PyObject* const dtype_names[6] = {K.float32, K.float16, K.float64, K.int32, K.int64, K.uint8};
        for (int i = 0; i < 6; ++i) {
            static tw::AttributeSite dtype_sites[6];
            Ref dtype = global_attr(K.cp, dtype_names[i], dtype_sites[i]);
            if (!dtype || PyDict_SetItem(dtype_map.get(), K.dtype_keys[i], dtype.get()) < 0) {
                return call.fail(line::kInitDtypeMap);
            }
        }
        if (me.set(attr::dtype_map, dtype_map.get()) < 0) {
            return call.fail(line::kInitDtypeMap);
        }
    }
    if (me.set(attr::input_buffer, Py_None) < 0) {
        return call.fail(line::kInitBufferState);
    }
    if (me.set(attr::output_buffer, Py_None) < 0) {
        return call.fail(line::kInitBufferState + 1);
    }
    if (me.set(attr::last_input_shape, Py_None) < 0) {
        return call.fail(line::kInitBufferState + 2);
    }
    if (me.set(attr::binding_configured, Py_False) < 0) {
        return call.fail(line::kInitBufferState + 3);
    }
    Py_RETURN_NONE;
}

// ---- _ensure_buffers ----------------------------------------------------------------------

PyObject* ensure_buffers_body(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    const View me = kInstance.open(self);
    PyObject* input_shape = args[1];

    // A shape needs a height and a width; refuse shorter ones before indexing them.
    const Py_ssize_t length = PyObject_Size(input_shape);
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            return call.fail(line::kEnsureShapeLength);
        }
        PyErr_Clear();  // not sized: indexing below reports what is wrong with it
    } else if (length < 2) {
        PyErr_Format(B.ValueError, "input_shape needs at least two elements (height, width), got %R", input_shape);
        return call.fail(line::kEnsureShapeLength);
    }

    Ref channels = item(input_shape, -1, K.int_minus1);
    if (!channels) {
        return call.fail(line::kEnsureChannels);
    }
    const int three_or_more = compare_int(channels.get(), K.int3, 3, Py_GE);
    if (three_or_more < 0) {
        return call.fail(line::kEnsureChannels);
    }
    if (three_or_more) {
        channels = Ref::borrow(K.int3);
    } else {
        channels = item(input_shape, -1, K.int_minus1);
        if (!channels) {
            return call.fail(line::kEnsureChannels);
        }
    }

    Ref height = item(input_shape, 0, K.int0);
    Ref width = height ? item(input_shape, 1, K.int1) : nullptr;
    Ref processed_shape =
        width ? Ref::steal(PyTuple_Pack(4, K.int1, channels.get(), height.get(), width.get())) : nullptr;
    if (!processed_shape) {
        return call.fail(line::kEnsureProcessedShape);
    }

    {
        Ref buffer = me.get(attr::input_buffer);
        if (!buffer) {
            return call.fail(line::kEnsureBufferTest);
        }
        if (buffer.get() != Py_None) {
            Ref shape = getattr(buffer.get(), K.shape);
            const int differs = shape ? shapes_differ(shape.get(), processed_shape.get()) : -1;
            if (differs < 0) {
                return call.fail(line::kEnsureBufferTest);
            }
            if (!differs) {
                Py_RETURN_NONE;
            }
        }
    }

    Ref empty = global_attr(K.cp, K.empty, sites.empty_in);
    Ref float32 = empty ? global_attr(K.cp, K.float32, sites.float32_in) : nullptr;
    if (!float32) {
        return call.fail(line::kEnsureAllocate);
    }
    PyObject* empty_args[3] = {nullptr, processed_shape.get(), float32.get()};
    Ref buffer =
        Ref::steal(PyObject_Vectorcall(empty.get(), empty_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_dtype));
    if (!buffer || me.set(attr::input_buffer, buffer.get()) < 0) {
        return call.fail(line::kEnsureAllocate);
    }
    if (me.set(attr::binding_configured, Py_False) < 0) {
        return call.fail(line::kEnsureClearBinding);
    }
    Py_RETURN_NONE;
}

// ---- pre_process ---------------------------------------------------------------------------

// Three plane copies `input_buffer[0, k] = source(k)`, in plane order 0, 1, 2, the buffer
// read afresh for each. `sources` index the frame; nullptr stands for the whole frame.
PyObject* copy_planes_in(Call& call, const View& me, PyObject* frame, PyObject* const sources[3], int first_line) {
    for (int k = 0; k < 3; ++k) {
        Ref source = sources[k] != nullptr ? Ref::steal(PyObject_GetItem(frame, sources[k])) : Ref::borrow(frame);
        Ref buffer = source ? me.get(attr::input_buffer) : nullptr;
        if (!buffer || PyObject_SetItem(buffer.get(), K.plane[k], source.get()) < 0) {
            return call.fail(first_line + k);
        }
    }
    return Py_None;
}

// Truth value of `frame.<attr>[-1] == value` (or `frame.ndim == value` when `last` is false).
int frame_test(PyObject* frame, PyObject* attr, bool last, PyObject* value, long n) {
    Ref read = getattr(frame, attr);
    if (read && last) {
        read = item(read.get(), -1, K.int_minus1);
    }
    return read ? compare_int(read.get(), value, n, Py_EQ) : -1;
}

PyObject* pre_process_body(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    const View me = kInstance.open(self);
    PyObject* frame = args[1];
    {
        Ref shape = getattr(frame, K.shape);
        PyObject* call_args[2] = {self, shape.get()};
        Ref done = shape ? me.call(kEnsureBuffersMethod, call_args, 2) : nullptr;
        if (!done) {
            return call.fail(line::kPreEnsureBuffers);
        }
    }
    if (Py_OptimizeFlag == 0) {
        Ref buffer = me.get(attr::input_buffer);
        if (!buffer) {
            return call.fail(line::kPreAssert);
        }
        if (buffer.get() == Py_None) {
            PyErr_SetString(B.AssertionError, "Input buffer must be initialized before preprocessing.");
            return call.fail(line::kPreAssert);
        }
    }
    // BGR and BGRA frames give planes R, G, B from channels 2, 1, 0; alpha is never read.
    PyObject* const colour_sources[3] = {K.channel[2], K.channel[1], K.channel[0]};
    PyObject* const grey_sources[3] = {nullptr, nullptr, nullptr};
    int matched = frame_test(frame, K.shape, true, K.int3, 3);
    if (matched < 0) {
        return call.fail(line::kPreTestBgr);
    }
    if (matched) {
        if (!copy_planes_in(call, me, frame, colour_sources, line::kPreBgrCopy)) {
            return nullptr;
        }
    } else {
        matched = frame_test(frame, K.shape, true, K.int4, 4);
        if (matched < 0) {
            return call.fail(line::kPreTestBgra);
        }
        if (matched) {
            if (!copy_planes_in(call, me, frame, colour_sources, line::kPreBgraCopy)) {
                return nullptr;
            }
        } else {
            matched = frame_test(frame, K.ndim, false, K.int2, 2);
            if (matched < 0) {
                return call.fail(line::kPreTestGrey);
            }
            if (!matched) {
                Ref shape = getattr(frame, K.shape);
                if (shape) {
                    PyErr_Format(B.ValueError,
                                 "Unsupported frame shape %R: expected (height, width, 3) for BGR, "
                                 "(height, width, 4) for BGRA or (height, width) for grey",
                                 shape.get());
                }
                return call.fail(line::kPreUnsupported);
            }
            if (!copy_planes_in(call, me, frame, grey_sources, line::kPreGreyCopy)) {
                return nullptr;
            }
        }
    }
    Ref buffer = me.get(attr::input_buffer);
    return buffer ? buffer.release() : call.fail(line::kPreReturn);
}

// ---- post_process --------------------------------------------------------------------------

PyObject* post_process_body(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    const View me = kInstance.open(self);
    PyObject* output = args[1];

    // (H, W, C) from the (N, C, H, W) output.
    Ref needed;
    Py_ssize_t nchannels = 0;
    {
        Ref shape = getattr(output, K.shape);
        if (!shape) {
            return call.fail(line::kPostNeededShape);
        }
        const Py_ssize_t ndims = PyObject_Size(shape.get());
        if (ndims < 0) {
            return call.fail(line::kPostNeededShape);
        }
        if (ndims < 4) {
            PyErr_Format(B.ValueError, "Model output must have four dimensions (N, C, H, W), got shape %R",
                         shape.get());
            return call.fail(line::kPostNeededShape);
        }
        Ref channels = Ref::steal(PySequence_GetItem(shape.get(), 1));
        Ref height = channels ? Ref::steal(PySequence_GetItem(shape.get(), 2)) : nullptr;
        Ref width = height ? Ref::steal(PySequence_GetItem(shape.get(), 3)) : nullptr;
        needed = width ? Ref::steal(PyTuple_Pack(3, height.get(), width.get(), channels.get())) : nullptr;
        if (!needed) {
            return call.fail(line::kPostNeededShape);
        }
        nchannels = PyLong_Check(channels.get()) ? PyLong_AsSsize_t(channels.get()) : 3;
        if (nchannels == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            nchannels = 3;
        }
    }
    {
        Ref buffer = me.get(attr::output_buffer);
        if (!buffer) {
            return call.fail(line::kPostBufferTest);
        }
        int allocate = 1;
        if (buffer.get() != Py_None) {
            Ref shape = getattr(buffer.get(), K.shape);
            allocate = shape ? shapes_differ(shape.get(), needed.get()) : -1;
            if (allocate < 0) {
                return call.fail(line::kPostBufferTest);
            }
        }
        if (allocate) {
            Ref empty = global_attr(K.cp, K.empty, sites.empty_out);
            Ref dtype = empty ? getattr(output, K.dtype) : nullptr;
            if (!dtype) {
                return call.fail(line::kPostAllocate);
            }
            PyObject* empty_args[3] = {nullptr, needed.get(), dtype.get()};
            Ref fresh = Ref::steal(
                PyObject_Vectorcall(empty.get(), empty_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_dtype));
            if (!fresh || me.set(attr::output_buffer, fresh.get()) < 0) {
                return call.fail(line::kPostAllocate);
            }
        }
    }
    // Channels B, G, R of the image from planes 2, 1, 0 of the model's RGB output.
    for (int j = 0; j < 3; ++j) {
        Ref source = Ref::steal(PyObject_GetItem(output, K.plane[2 - j]));
        Ref buffer = source ? me.get(attr::output_buffer) : nullptr;
        if (!buffer || PyObject_SetItem(buffer.get(), K.channel[j], source.get()) < 0) {
            return call.fail(line::kPostCopy + j);
        }
    }
    // Channels past the colour ones (alpha) keep their place, so none is left unwritten.
    for (Py_ssize_t k = 3; k < nchannels; ++k) {
        Ref plane = Ref::steal(Py_BuildValue("(in)", 0, k));
        Ref channel = plane ? Ref::steal(Py_BuildValue("(OOn)", PyTuple_GET_ITEM(K.channel[0], 0),
                                                       PyTuple_GET_ITEM(K.channel[0], 1), k))
                            : nullptr;
        Ref source = channel ? Ref::steal(PyObject_GetItem(output, plane.get())) : nullptr;
        Ref buffer = source ? me.get(attr::output_buffer) : nullptr;
        if (!buffer || PyObject_SetItem(buffer.get(), channel.get(), source.get()) < 0) {
            return call.fail(line::kPostExtraChannels);
        }
    }
    Ref buffer = me.get(attr::output_buffer);
    return buffer ? buffer.release() : call.fail(line::kPostReturn);
}

// ---- get -----------------------------------------------------------------------------------

// Points the IO binding at the current input buffer; the output goes to memory that ONNX
// Runtime allocates on the device.
PyObject* configure_binding(Call& call, const View& me, PyObject* input_frame) {
    {
        Ref io = me.get(attr::io);
        if (!io || !call_method0(io.get(), K.clear_binding_inputs)) {
            return call.fail(line::kGetClearInputs);
        }
    }
    {
        Ref io = me.get(attr::io);
        if (!io || !call_method0(io.get(), K.clear_binding_outputs)) {
            return call.fail(line::kGetClearOutputs);
        }
    }
    {
        Ref io = me.get(attr::io);
        Ref name = io ? me.get(attr::input_name) : nullptr;
        Ref device_id = name ? me.get(attr::device_id) : nullptr;
        Ref element_type = device_id ? getattr(input_frame, K.dtype) : nullptr;
        Ref shape = element_type ? getattr(input_frame, K.shape) : nullptr;
        Ref data = shape ? getattr(input_frame, K.data) : nullptr;
        Ref ptr = data ? getattr(data.get(), K.ptr) : nullptr;
        if (!ptr) {
            return call.fail(line::kGetBindInput);
        }
        PyObject* bind_args[7] = {io.get(),           name.get(),  K.cuda_text, device_id.get(),
                                  element_type.get(), shape.get(), ptr.get()};
        if (!Ref::steal(PyObject_VectorcallMethod(K.bind_input, bind_args, 1, K.kw_bind_input))) {
            return call.fail(line::kGetBindInput);
        }
    }
    {
        Ref io = me.get(attr::io);
        Ref name = io ? me.get(attr::output_name) : nullptr;
        Ref device_id = name ? me.get(attr::device_id) : nullptr;
        if (!device_id) {
            return call.fail(line::kGetBindOutput);
        }
        PyObject* bind_args[4] = {io.get(), name.get(), K.cuda_text, device_id.get()};
        if (!Ref::steal(PyObject_VectorcallMethod(K.bind_output, bind_args, 1, K.kw_bind_output))) {
            return call.fail(line::kGetBindOutput);
        }
    }
    {
        Ref shape = getattr(input_frame, K.shape);
        if (!shape || me.set(attr::last_input_shape, shape.get()) < 0) {
            return call.fail(line::kGetLastInputShape);
        }
    }
    if (me.set(attr::binding_configured, Py_True) < 0) {
        return call.fail(line::kGetBindingConfigured);
    }
    return Py_None;
}

// 1 when the binding must be (re)configured for `input_frame`, 0 if not, -1 on error.
int binding_needed(const View& me, PyObject* input_frame) {
    Ref configured = me.get(attr::binding_configured);
    const int truth = configured ? PyObject_IsTrue(configured.get()) : -1;
    if (truth <= 0) {
        return truth < 0 ? -1 : 1;
    }
    Ref last = me.get(attr::last_input_shape);
    Ref shape = last ? getattr(input_frame, K.shape) : nullptr;
    return shape ? shapes_differ(last.get(), shape.get()) : -1;
}

PyObject* get_body(Call& call, PyObject* const* args) {
    PyObject* self = args[0];
    const View me = kInstance.open(self);
    Ref input_frame = me.call(kPreProcessMethod, args, 2);
    if (!input_frame) {
        return call.fail(line::kGetPreProcess);
    }
    const int needed = binding_needed(me, input_frame.get());
    if (needed < 0) {
        return call.fail(line::kGetBindingTest);
    }
    if (needed && !configure_binding(call, me, input_frame.get())) {
        return nullptr;
    }
    {
        Ref session = me.get(attr::session);
        Ref io = session ? me.get(attr::io) : nullptr;
        if (!io || !call_method1(session.get(), K.run_with_iobinding, io.get())) {
            return call.fail(line::kGetRun);
        }
    }
    // Held until post_process has copied the output out of ONNX Runtime's memory.
    Ref output_ortvalue;
    {
        Ref io = me.get(attr::io);
        Ref outputs = io ? call_method0(io.get(), K.get_outputs) : nullptr;
        if (!outputs) {
            return call.fail(line::kGetOutputs);
        }
        const Py_ssize_t count = PyObject_Size(outputs.get());
        if (count < 0) {
            return call.fail(line::kGetOutputs);
        }
        if (count == 0) {
            PyErr_SetString(B.RuntimeError, "The IO binding holds no output value after the run");
            return call.fail(line::kGetOutputs);
        }
        output_ortvalue = Ref::steal(PySequence_GetItem(outputs.get(), 0));
        if (!output_ortvalue) {
            return call.fail(line::kGetOutputs);
        }
    }
    Ref shape = call_method0(output_ortvalue.get(), K.shape);
    if (!shape) {
        return call.fail(line::kGetOutputShape);
    }
    Ref dtype = call_method0(output_ortvalue.get(), K.data_type);
    if (!dtype) {
        return call.fail(line::kGetOutputType);
    }
    Ref gpu_ptr = call_method0(output_ortvalue.get(), K.data_ptr);
    if (!gpu_ptr) {
        return call.fail(line::kGetOutputPointer);
    }
    // An element type outside the map cannot be read as float32: its memory is smaller.
    Ref cupy_dtype;
    {
        Ref dtype_map = me.get(attr::dtype_map);
        cupy_dtype = dtype_map ? call_method1(dtype_map.get(), K.get, dtype.get()) : nullptr;
        if (!cupy_dtype) {
            return call.fail(line::kGetDtype);
        }
        if (cupy_dtype.get() == Py_None) {
            PyErr_Format(B.ValueError, "Unsupported model output element type: %S", dtype.get());
            return call.fail(line::kGetDtype);
        }
    }
    Ref mem;
    {
        Ref unowned = global_attr(K.cp, K.cuda, sites.cuda_unowned);
        unowned = unowned ? sites.unowned.read(unowned.get(), K.UnownedMemory) : nullptr;
        PyObject* mem_args[4] = {nullptr, gpu_ptr.get(), K.int0, Py_None};
        mem = unowned ? Ref::steal(PyObject_Vectorcall(unowned.get(), mem_args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                       nullptr))
                      : nullptr;
        if (!mem) {
            return call.fail(line::kGetUnownedMemory);
        }
    }
    Ref memptr;
    {
        Ref pointer = global_attr(K.cp, K.cuda, sites.cuda_pointer);
        pointer = pointer ? sites.pointer.read(pointer.get(), K.MemoryPointer) : nullptr;
        PyObject* ptr_args[3] = {nullptr, mem.get(), K.int0};
        memptr = pointer ? Ref::steal(PyObject_Vectorcall(pointer.get(), ptr_args + 1,
                                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr))
                         : nullptr;
        if (!memptr) {
            return call.fail(line::kGetMemoryPointer);
        }
    }
    Ref output_array;
    {
        Ref ndarray = global_attr(K.cp, K.ndarray, sites.ndarray);
        PyObject* array_args[4] = {nullptr, shape.get(), cupy_dtype.get(), memptr.get()};
        output_array = ndarray ? Ref::steal(PyObject_Vectorcall(ndarray.get(), array_args + 1,
                                                                PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_ndarray))
                               : nullptr;
        if (!output_array) {
            return call.fail(line::kGetWrapOutput);
        }
    }
    PyObject* post_args[2] = {self, output_array.get()};
    PyObject* result = me.call(kPostProcessMethod, post_args, 2).release();
    return result != nullptr ? result : call.fail(line::kGetPostProcess);
}

// ---- the class -------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "ONNX-based image upscaler with CUDA and CPU provider support.\n\n"
    "    This class provides optimized inference for ONNX upscaling models with automatic\n"
    "    fallback handling for type inconsistencies and efficient memory management.\n"
    "    ";

const char* const kInitParams[] = {"self", "model_path", "model_bytes", "device_id", "provider_options"};
const tw::Annotation kInitAnnotations[] = {{"model_path", "str | None"},
                                           {"model_bytes", "bytes | None"},
                                           {"device_id", "int"},
                                           {"provider_options", "list | None"},
                                           {"return", "None"}};
const tw::Admission kInitAdmissions[] = {
    {nullptr, false}, {&PyUnicode_Type, true}, {&PyBytes_Type, true}, {&PyLong_Type, false}, {&PyList_Type, true}};
const char* const kInitLocals[] = {"self",          "model_path",  "model_bytes", "device_id", "provider_options",
                                   "providers",     "sess_options", "f",          "e",         "error_msg",
                                   "cpu_providers", "cpu_provider_options",       "relaxed_sess_options",
                                   "retry_e"};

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
     count(kInitAnnotations), kInitAdmissions, init_body},
    {"_ensure_buffers", "ModelEnlarger._ensure_buffers",
     "Ensure necessary buffers are allocated for the given input shape.\n\n"
     "        Args:\n"
     "            input_shape: Shape of the input image as (height, width, channels).\n"
     "        ",
     line::kEnsureBuffers, kEnsureParams, count(kEnsureParams), kEnsureLocals, count(kEnsureLocals), nullptr, 0,
     nullptr, ensure_buffers_body},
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
     count(kPreAnnotations), nullptr, pre_process_body},
    {"post_process", "ModelEnlarger.post_process",
     "Post-process ONNX inference output.\n\n"
     "        Converts from NCHW to HWC format and RGB back to BGR.\n\n"
     "        Args:\n"
     "            output_frame: Model output in NCHW format.\n\n"
     "        Returns:\n"
     "            Post-processed image array in HWC BGR format.\n"
     "        ",
     line::kPostProcess, kPostParams, count(kPostParams), kPostParams, count(kPostParams), kPostAnnotations,
     count(kPostAnnotations), nullptr, post_process_body},
    {"get", "ModelEnlarger.get",
     "Internal method to perform upscaling on a single image.\n\n"
     "        Args:\n"
     "            image: Single image array to upscale.\n\n"
     "        Returns:\n"
     "            Upscaled image array.\n"
     "        ",
     line::kGet, kGetParams, count(kGetParams), kGetLocals, count(kGetLocals), kGetAnnotations,
     count(kGetAnnotations), nullptr, get_body},
};

// ---- module initialisation ---------------------------------------------------------------------

Ref make_tuple_of_names(std::initializer_list<const char*> names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* text = tw::intern(name);
        if (text == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), i++, text);
    }
    return tuple;
}

int make_constants() {
    if (K.ready) {
        return 0;
    }
#define TW_MAKE(n)                     \
    if (!(K.n = tw::intern(#n))) {     \
        return -1;                     \
    }
    TW_NAMES(TW_MAKE)
#undef TW_MAKE
    K.cuda_text = tw::intern("cuda");
    K.cuda_provider = tw::intern("CUDAExecutionProvider");
    K.cpu_provider = tw::intern("CPUExecutionProvider");
    K.rb = tw::intern("rb");
    K.empty_text = tw::intern("");
    K.prepacking_key = tw::intern("session.disable_prepacking");
    K.prepacking_value = tw::intern("1");
    K.type_error_text = tw::intern("type error");
    K.layernorm_text = tw::intern("layernormalization");
    K.bound_text = tw::intern("bound to different types");
    K.msg_detected = PyUnicode_FromString("\u26a0\ufe0f Type inconsistency detected in ONNX model: ");
    K.msg_attempting = PyUnicode_FromString("\U0001f527 Attempting to fix with CPU provider and relaxed settings...");
    K.msg_loaded = PyUnicode_FromString("\u2705 Successfully loaded model with CPU provider");
    K.msg_cpu_failed = PyUnicode_FromString("\u274c CPU provider also failed: ");
    K.msg_suggestions[0] = PyUnicode_FromString("\U0001f4a1 Suggestions:");
    K.msg_suggestions[1] =
        PyUnicode_FromString("   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)");
    K.msg_suggestions[2] = PyUnicode_FromString("   2. Use PyTorch inference instead");
    K.msg_suggestions[3] =
        PyUnicode_FromString("   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx");
    K.msg_unresolved = PyUnicode_FromString("ONNX model type inconsistency cannot be resolved. Original error: ");
    const char* const dtype_keys[6] = {"tensor(float)", "tensor(float16)", "tensor(double)",
                                       "tensor(int32)", "tensor(int64)",   "tensor(uint8)"};
    for (int i = 0; i < 6; ++i) {
        K.dtype_keys[i] = tw::intern(dtype_keys[i]);
    }
    K.int0 = PyLong_FromLong(0);
    K.int1 = PyLong_FromLong(1);
    K.int2 = PyLong_FromLong(2);
    K.int3 = PyLong_FromLong(3);
    K.int4 = PyLong_FromLong(4);
    K.int_minus1 = PyLong_FromLong(-1);
    K.severity = PyLong_FromLong(4);
    for (int k = 0; k < 3; ++k) {
        K.plane[k] = Py_BuildValue("(ii)", 0, k);
        Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
        K.channel[k] = all ? Py_BuildValue("(OOi)", all.get(), all.get(), k) : nullptr;
        if (!K.plane[k] || !K.channel[k]) {
            return -1;
        }
    }
    K.kw_dtype = make_tuple_of_names({"dtype"}).release();
    K.kw_bind_input =
        make_tuple_of_names({"name", "device_type", "device_id", "element_type", "shape", "buffer_ptr"}).release();
    K.kw_bind_output = make_tuple_of_names({"name", "device_type", "device_id"}).release();
    K.kw_session = make_tuple_of_names({"sess_options", "providers", "provider_options"}).release();
    K.kw_ndarray = make_tuple_of_names({"shape", "dtype", "memptr"}).release();
    K.defaults = K.int0 ? Py_BuildValue("(OOOO)", Py_None, Py_None, K.int0, Py_None) : nullptr;
    if (PyErr_Occurred() || !K.defaults || !K.kw_dtype || !K.kw_bind_input || !K.kw_bind_output || !K.kw_session ||
        !K.kw_ndarray) {
        return -1;
    }
    K.ready = true;
    return 0;
}

int resolve_builtins() {
    PyObject** const slots[5] = {&B.ValueError, &B.open, &B.print, &B.RuntimeError, &B.AssertionError};
    const char* const names[5] = {"ValueError", "open", "print", "RuntimeError", "AssertionError"};
    for (int i = 0; i < 5; ++i) {
        Ref value = tw::lookup_builtin(record.builtins(), names[i]);
        if (!value) {
            return -1;
        }
        Py_XSETREF(*slots[i], value.release());
    }
    return 0;
}

// class ModelEnlarger: built as type("ModelEnlarger", (), namespace). On failure `failed_line`
// names the statement: a method's definition line while its function is made, else the class.
Ref make_class(int& failed_line) {
    failed_line = line::kCreateClass;
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyUnicode_FromString(record.full_name()));
    Ref qualname = Ref::steal(PyUnicode_FromString("ModelEnlarger"));
    Ref doc = Ref::steal(PyUnicode_FromString(kClassDoc));
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!ns || !module_name || !qualname || !doc || !bases ||
        PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
        return nullptr;
    }
    for (const tw::FunctionDef& def : kMethods) {
        Ref method = tw::make_function(def, record.home(), &def == &kMethods[0] ? K.defaults : nullptr);
        if (!method || PyDict_SetItemString(ns.get(), def.name, method.get()) < 0) {
            failed_line = def.first_line;
            return nullptr;
        }
    }
    PyObject* type_args[4] = {nullptr, qualname.get(), bases.get(), ns.get()};
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args + 1,
                                          3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

int module_exec(PyObject* module) {
    const int state = record.begin_exec(module);
    if (state != 0) {
        return state > 0 ? 0 : -1;
    }
    if (record.warn_on_version_mismatch() < 0 || make_constants() < 0 || tw::ready_function_type() < 0) {
        return record.abandon();
    }
    if (resolve_builtins() < 0) {
        return record.fail_init(line::kImportCupy);
    }
    PyObject* globals = record.globals();
    {
        Ref cupy = tw::import_module(K.cupy, globals, nullptr, 0);
        if (!cupy || PyDict_SetItem(globals, K.cp, cupy.get()) < 0) {
            return record.fail_init(line::kImportCupy);
        }
    }
    {
        Ref ort = tw::import_module(K.onnxruntime, globals, nullptr, 0);
        if (!ort || PyDict_SetItem(globals, K.onnxruntime, ort.get()) < 0) {
            return record.fail_init(line::kImportOnnxruntime);
        }
    }
    {
        int failed_line = 0;
        Ref cls = make_class(failed_line);
        if (!cls) {
            return record.fail_init(failed_line);
        }
        if (PyDict_SetItemString(globals, "ModelEnlarger", cls.get()) < 0) {
            return record.fail_init(line::kCreateClass);
        }
    }
    {
        Ref test = Ref::steal(PyDict_New());
        if (!test || PyDict_SetItemString(globals, "__test__", test.get()) < 0) {
            return record.fail_init(line::kTestDict);
        }
    }
    return 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) { return record.create(spec); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "model_enlarger", nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_model_enlarger() { return PyModuleDef_Init(&module_def); }
