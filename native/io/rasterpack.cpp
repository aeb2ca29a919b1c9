// tarnwell.io.rasterpack: the rasterpack function, which turns a device image into the bytes
// of a PNG, JPEG or TIFF file through one host copy and OpenCV's encode-to-memory call.
#include <cstring>

#include "calls.hpp"
#include "function.hpp"
#include "module.hpp"

namespace {

using tw::Call;
using tw::Ref;
using tw::call1;
using tw::call_method0;
using tw::call_method1;
using tw::count;
using tw::getattr;

// Traceback lines of the module's statements: module level, then the function body in order.
namespace line {
constexpr int kImportCupy = 1;
constexpr int kImportCv2 = 2;
constexpr int kImportNumpy = 3;
constexpr int kImportColor = 5;
constexpr int kImportDtypes = 6;
constexpr int kTestDict = 1;
constexpr int kModuleSetup = 1;  // what runs before the first statement

constexpr int kRasterpack = 9;
constexpr int kSwapTest = 21;
constexpr int kSwap = 22;
constexpr int kToHost = 23;
constexpr int kJpegTest = 27;
constexpr int kJpegParam = 28;  // the `param` tests compare an exact int: they cannot fail
constexpr int kJpegConvert = 30;
constexpr int kJpegOptions = 31;
constexpr int kPngTest = 32;
constexpr int kPngParam = 33;
constexpr int kPngTypeTest = 35;
constexpr int kPngConvert = 36;
constexpr int kPngOptions = 37;
constexpr int kTiffTest = 38;
constexpr int kTiffParam = 39;
constexpr int kTiffTypeTest = 41;
constexpr int kTiffConvert = 42;
constexpr int kTiffOptions = 43;
constexpr int kUnsupported = 45;
constexpr int kEncode = 47;
constexpr int kSuccessTest = 48;
constexpr int kEncodeFailed = 49;
constexpr int kToBytes = 50;
}  // namespace line

// Interned names of module globals, attributes and extension fragments.
#define TW_NAMES(X)                                                                                         \
    X(cp) X(cv2) X(np) X(rgb_to_bgr) X(to_uint8) X(to_uint16) X(asnumpy) X(imencode) X(tobytes) X(dtype)  \
    X(uint8) X(lower) X(IMWRITE_JPEG_QUALITY) X(IMWRITE_PNG_COMPRESSION) X(IMWRITE_TIFF_COMPRESSION)       \
    X(jpg) X(jpeg) X(png) X(tiff) X(tif) X(cupy) X(numpy) X(rasterpack) X(__test__)

// Everything the module keeps, made once by exec and never changed after: the module record,
// interned names, fixed texts and numbers, and the built-ins.
struct ModuleState {
    tw::ModuleRecord record{"rasterpack", "tarnwell.io.rasterpack", "io/rasterpack"};

    struct Names {
#define TW_DECLARE(n) PyObject* n = nullptr;
        TW_NAMES(TW_DECLARE)
#undef TW_DECLARE
    } name;

    struct Texts {
        PyObject* dot = nullptr;
        PyObject* default_ext = nullptr;  // ".png"
        PyObject* full_name = nullptr;    // the sys.modules key
        PyObject* color_bgr = nullptr;    // "color.bgr", relative to the package two levels up
        PyObject* utils_dtypes = nullptr;
        PyObject* unsupported_prefix = nullptr;
    } text;

    struct Numbers {
        PyObject* three = nullptr;
        PyObject* five = nullptr;
        PyObject* hundred = nullptr;
        PyObject* minus_one = nullptr;
    } number;

    PyObject* from_color_bgr = nullptr;     // ("rgb_to_bgr",)
    PyObject* from_utils_dtypes = nullptr;  // ("to_uint8", "to_uint16")
    PyObject* defaults = nullptr;           // (".png", -1, False)
    // str.lower, for the `ext.lower()` of an ext admitted as exactly str: attributes of the
    // built-in str type cannot be replaced, so that call always reaches this one.
    PyObject* str_lower = nullptr;

    // Taken from the builtins once, at exec.
    struct Builtins {
        PyObject* ValueError = nullptr;
        PyObject* RuntimeError = nullptr;
    } builtin;

    bool ready = false;  // the constants exist (a failed import runs exec again)
};
ModuleState state;

// ---- small call helpers -------------------------------------------------------------------

inline Ref global(PyObject* name) { return state.record.global(name); }

// `global_name(arg)`, the name resolved at the moment of the call.
inline Ref call_global1(PyObject* name, PyObject* arg) {
    Ref callable = global(name);
    return callable ? call1(callable.get(), arg) : nullptr;
}

// ---- rasterpack ----------------------------------------------------------------------------

// Does `lowered` contain `needle`? 1, 0 or -1.
inline int contains(PyObject* lowered, PyObject* needle) { return PyUnicode_Contains(lowered, needle); }

// `param == -1` for an exact int.
inline bool is_default_param(PyObject* param) {
    if (param == state.number.minus_one) {
        return true;
    }
    int overflow = 0;
    return PyLong_AsLongAndOverflow(param, &overflow) == -1 && overflow == 0;
}

// `image.dtype != np.uint8`; 1, 0 or -1.
int dtype_is_not_uint8(PyObject* image) {
    Ref dtype = Ref::steal(PyObject_GetAttr(image, state.name.dtype));
    if (!dtype) {
        return -1;
    }
    Ref np = global(state.name.np);
    Ref uint8 = np ? getattr(np.get(), state.name.uint8) : nullptr;
    Ref differs = uint8 ? Ref::steal(PyObject_RichCompare(dtype.get(), uint8.get(), Py_NE)) : nullptr;
    return differs ? PyObject_IsTrue(differs.get()) : -1;
}

using Names = ModuleState::Names;
using Numbers = ModuleState::Numbers;

// One row of the format table, tested in order; the first whose names occur in `ext` wins.
struct Format {
    PyObject* Names::*names[2];  // substrings of the lowered ext
    PyObject* Numbers::*default_param;
    PyObject* Names::*flag;  // cv2 constant that `options` starts with
    bool always_uint8;              // JPEG; PNG and TIFF widen anything that is not uint8
    int test_line;
    int type_test_line;
    int convert_line;
    int options_line;
};

const Format kFormats[] = {
    {{&Names::jpg, &Names::jpeg}, &Numbers::hundred, &Names::IMWRITE_JPEG_QUALITY, true,
     line::kJpegTest, 0, line::kJpegConvert, line::kJpegOptions},
    {{&Names::png, nullptr}, &Numbers::three, &Names::IMWRITE_PNG_COMPRESSION, false, line::kPngTest,
     line::kPngTypeTest, line::kPngConvert, line::kPngOptions},
    {{&Names::tiff, &Names::tif}, &Numbers::five, &Names::IMWRITE_TIFF_COMPRESSION, false,
     line::kTiffTest, line::kTiffTypeTest, line::kTiffConvert, line::kTiffOptions},
};

// 1 when `format` matches `lowered`, the lowered ext; 0 when not, -1 on error.
int matches(const Format& format, PyObject* lowered) {
    for (PyObject* Names::*name : format.names) {
        if (name == nullptr) {
            break;
        }
        const int found = contains(lowered, state.name.*name);
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

// What an `ext` selects: the encoder's extension text "." + ext.lower() and the first
// matching row of kFormats (nullptr when none matches).
struct ExtChoice {
    Ref dotted;
    const Format* format = nullptr;
};

// "." + text. Text of one byte per character is copied in place; others are concatenated.
Ref dot_before(PyObject* text) {
    if (!PyUnicode_CheckExact(text) || PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) {
        return Ref::steal(PyUnicode_Concat(state.text.dot, text));
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Ref dotted = Ref::steal(PyUnicode_New(length + 1, PyUnicode_MAX_CHAR_VALUE(text)));
    if (dotted) {
        Py_UCS1* out = PyUnicode_1BYTE_DATA(dotted.get());
        out[0] = '.';
        std::memcpy(out + 1, PyUnicode_1BYTE_DATA(text), static_cast<size_t>(length));
    }
    return dotted;
}

// Fills `choice`. Returns 0, or the traceback line of the failing test with an exception set.
int choose_format(PyObject* ext, ExtChoice& choice) {
    // Made before the tests, which read it: only a failed allocation could tell the difference.
    Ref lowered = Ref::steal(tw::vectorcall(state.str_lower, &ext, 1, nullptr));
    choice.dotted = lowered ? dot_before(lowered.get()) : nullptr;
    if (!choice.dotted) {
        return line::kJpegTest;
    }
    for (const Format& format : kFormats) {
        const int matched = matches(format, lowered.get());
        if (matched < 0) {
            return format.test_line;
        }
        if (matched) {
            choice.format = &format;
            break;
        }
    }
    return 0;
}

// `first, second = pair`. Exact tuples and lists are read in place, anything else iterated.
// Unpacking errors are the interpreter's own ValueError, not the name in the built-ins.
int unpack_two(PyObject* pair, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(pair);
        if (size == 2) {
            PyObject** items = PySequence_Fast_ITEMS(pair);
            first = Ref::borrow(items[0]);
            second = Ref::borrow(items[1]);
            return 0;
        }
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        } else {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
        }
        return -1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(pair));
    if (!iterator) {
        return -1;
    }
    Ref* const targets[2] = {&first, &second};
    for (Py_ssize_t taken = 0; taken < 2; ++taken) {
        *targets[taken] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*targets[taken]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", taken, taken == 1 ? "" : "s");
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Steps from the encoder call on: `success, encoded_image = cv2.imencode(...)`, the success
// test and `encoded_image.tobytes()`.
PyObject* encode(Call& call, PyObject* ext, PyObject* dotted, PyObject* image, PyObject* options) {
    Ref success;
    Ref encoded_image;
    {
        Ref cv2 = global(state.name.cv2);
        Ref imencode = cv2 ? getattr(cv2.get(), state.name.imencode) : nullptr;
        PyObject* args[4] = {nullptr, dotted, image, options};
        Ref result = imencode ? Ref::steal(tw::vectorcall(imencode.get(), args + 1,
                                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr))
                              : nullptr;
        if (!result || unpack_two(result.get(), success, encoded_image) < 0) {
            return call.fail(line::kEncode);
        }
    }
    const int encoded = PyObject_IsTrue(success.get());
    if (encoded < 0) {
        return call.fail(line::kSuccessTest);
    }
    if (!encoded) {
        Ref message = Ref::steal(PyUnicode_FromFormat("Failed to encode image to %U format", ext));
        if (message) {
            tw::raise_new(state.builtin.RuntimeError, message.get());
        }
        return call.fail(line::kEncodeFailed);
    }
    Ref bytes = call_method0(encoded_image.get(), state.name.tobytes);
    if (!bytes || tw::check_exact_or_none(bytes.get(), &PyBytes_Type) < 0) {
        return call.fail(line::kToBytes);
    }
    return bytes.release();
}

PyObject* rasterpack_body(Call& call, PyObject* const* args) {
    Ref image = Ref::borrow(args[0]);
    PyObject* ext = args[1];
    PyObject* param = args[2];
    PyObject* swap_rb = args[3];

    const int swap = PyObject_IsTrue(swap_rb);
    if (swap < 0) {
        return call.fail(line::kSwapTest);
    }
    if (swap) {
        image = call_global1(state.name.rgb_to_bgr, image.get());
        if (!image) {
            return call.fail(line::kSwap);
        }
    }
    {
        Ref cp = global(state.name.cp);
        Ref asnumpy = cp ? getattr(cp.get(), state.name.asnumpy) : nullptr;
        image = asnumpy ? call1(asnumpy.get(), image.get()) : nullptr;
        if (!image) {
            return call.fail(line::kToHost);
        }
    }

    ExtChoice choice;
    if (const int failed_line = choose_format(ext, choice)) {
        return call.fail(failed_line);
    }
    if (choice.format == nullptr) {
        Ref message = Ref::steal(PyUnicode_Concat(state.text.unsupported_prefix, ext));
        if (message) {
            tw::raise_new(state.builtin.ValueError, message.get());
        }
        return call.fail(line::kUnsupported);
    }
    const Format& format = *choice.format;

    PyObject* effective_param = is_default_param(param) ? state.number.*format.default_param : param;
    bool convert = format.always_uint8;
    if (!convert) {
        const int not_uint8 = dtype_is_not_uint8(image.get());
        if (not_uint8 < 0) {
            return call.fail(format.type_test_line);
        }
        convert = not_uint8 != 0;
    }
    if (convert) {
        image = call_global1(format.always_uint8 ? state.name.to_uint8 : state.name.to_uint16, image.get());
        if (!image) {
            return call.fail(format.convert_line);
        }
    }
    // The list is made from its items once the flag has been read: that read can run Python
    // code, which must never see a list with empty slots.
    Ref options;
    {
        Ref cv2 = global(state.name.cv2);
        Ref flag = cv2 ? getattr(cv2.get(), state.name.*format.flag) : nullptr;
        options = flag ? Ref::steal(PyList_New(2)) : nullptr;
        if (!options) {
            return call.fail(format.options_line);
        }
        PyList_SET_ITEM(options.get(), 0, flag.release());
        PyList_SET_ITEM(options.get(), 1, Py_NewRef(effective_param));
    }
    return encode(call, ext, choice.dotted.get(), image.get(), options.get());
}

// ---- the function --------------------------------------------------------------------------

const char* const kParams[] = {"image", "ext", "param", "swap_rb"};
const char* const kLocals[] = {"image", "ext", "param", "swap_rb", "options", "success", "encoded_image"};
const tw::Annotation kAnnotations[] = {
    {"image", "cp.ndarray"}, {"ext", "str"}, {"param", "int"}, {"swap_rb", "bool"}, {"return", "bytes"}};
const tw::Admission kAdmissions[] = {
    {nullptr, false}, {&PyUnicode_Type, false}, {&PyLong_Type, false}, {nullptr, false}};

const tw::FunctionDef kRasterpack = {
    "rasterpack",
    "rasterpack",
    "\n"
    "    Encode an image to a bytes object from a CuPy array.\n"
    "\n"
    "    Args:\n"
    "        image (cp.ndarray): The input image as a CuPy array.\n"
    "        format (str): The image format to encode. Default is \"png\".\n"
    "        param (int): Optional parameter for image encoding.\n"
    "        swap_rb (bool): If True, the image will be encoded with red and blue channels swapped. Default is "
    "False.\n"
    "    Returns:\n"
    "        bytes: The encoded image as bytes.\n"
    "    ",
    line::kRasterpack,
    kParams,
    count(kParams),
    kLocals,
    count(kLocals),
    kAnnotations,
    count(kAnnotations),
    kAdmissions,
    rasterpack_body,
    line::kToBytes,
};

// ---- module initialisation ---------------------------------------------------------------------

int make_constants() {
    if (state.ready) {
        return 0;
    }
#define TW_MAKE(n)                                 \
    if (!tw::keep(state.name.n, tw::intern(#n))) { \
        return -1;                                 \
    }
    TW_NAMES(TW_MAKE)
#undef TW_MAKE
    ModuleState::Texts& text = state.text;
    ModuleState::Numbers& number = state.number;
    if (tw::make_texts(tw::intern, {{&text.dot, "."},
                                    {&text.default_ext, ".png"},
                                    {&text.full_name, state.record.full_name()},
                                    {&text.color_bgr, "color.bgr"},
                                    {&text.utils_dtypes, "utils.dtypes"},
                                    {&text.unsupported_prefix, "Unsupported image format: "}}) < 0 ||
        tw::make_numbers({{&number.three, 3}, {&number.five, 5}, {&number.hundred, 100}, {&number.minus_one, -1}}) <
            0 ||
        !tw::keep(state.from_color_bgr, PyTuple_Pack(1, state.name.rgb_to_bgr)) ||
        !tw::keep(state.from_utils_dtypes, PyTuple_Pack(2, state.name.to_uint8, state.name.to_uint16)) ||
        !tw::keep(state.defaults, PyTuple_Pack(3, text.default_ext, number.minus_one, Py_False)) ||
        !tw::keep(state.str_lower, PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), state.name.lower))) {
        return -1;
    }
    state.ready = true;
    return 0;
}

int take_builtins() {
    ModuleState::Builtins& builtin = state.builtin;
    return tw::take_builtins(state.record.builtins(),
                             {{&builtin.ValueError, "ValueError"}, {&builtin.RuntimeError, "RuntimeError"}});
}

// The module under its full name in sys.modules, for loaders that run exec before (or without)
// putting it there. Sets `inserted` when this step put it there.
int register_module(PyObject* module, bool& inserted) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* present = nullptr;
    const int found = tw::compat::dict_get_item_ref(modules, state.text.full_name, &present);
    Py_XDECREF(present);
    if (found != 0) {
        return found > 0 ? 0 : -1;
    }
    if (PyDict_SetItem(modules, state.text.full_name, module) < 0) {
        return -1;
    }
    inserted = true;
    return 0;
}

// Undoes register_module after a failed exec, so that a later import runs exec again instead
// of finding the half-initialised module.
void unregister_module(PyObject* module) {
    tw::PendingError pending;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* present = nullptr;
    if (tw::compat::dict_get_item_ref(modules, state.text.full_name, &present) > 0 && present == module) {
        PyDict_DelItem(modules, state.text.full_name);
    }
    Py_XDECREF(present);
    PyErr_Clear();
    pending.restore();
}

// `name = value` in the module globals.
inline int bind(PyObject* name, PyObject* value) { return PyDict_SetItem(state.record.globals(), name, value); }

// `from <level 2>.<module_name> import <names>`, each bound under its own name.
int import_names(PyObject* module_name, PyObject* fromlist) {
    Ref module = tw::import_module(module_name, state.record.globals(), fromlist, 2);
    if (!module) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist, i);
        Ref value = tw::import_from(module.get(), name);
        if (!value || bind(name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// The module body, from the statement `import cupy as cp` on. Returns 0, or the line of the
// failing statement.
int run_body() {
    PyObject* globals = state.record.globals();
    const struct {
        PyObject* module;
        PyObject* as;
        int at;
    } imports[] = {
        {state.name.cupy, state.name.cp, line::kImportCupy},
        {state.name.cv2, state.name.cv2, line::kImportCv2},
        {state.name.numpy, state.name.np, line::kImportNumpy},
    };
    for (const auto& import : imports) {
        Ref module = tw::import_module(import.module, globals, nullptr, 0);
        if (!module || bind(import.as, module.get()) < 0) {
            return import.at;
        }
    }
    if (import_names(state.text.color_bgr, state.from_color_bgr) < 0) {
        return line::kImportColor;
    }
    if (import_names(state.text.utils_dtypes, state.from_utils_dtypes) < 0) {
        return line::kImportDtypes;
    }
    {
        Ref function = tw::make_function(kRasterpack, state.record.home(), state.defaults);
        if (!function || bind(state.name.rasterpack, function.get()) < 0) {
            return line::kRasterpack;
        }
    }
    {
        Ref test = Ref::steal(PyDict_New());
        if (!test || bind(state.name.__test__, test.get()) < 0) {
            return line::kTestDict;
        }
    }
    return 0;
}

int module_exec(PyObject* module) {
    tw::ModuleRecord& record = state.record;
    const int begun = record.begin_exec(module);
    if (begun != 0) {
        return begun > 0 ? 0 : -1;
    }
    if (record.warn_on_version_mismatch() < 0 || make_constants() < 0) {
        return record.abandon();
    }
    bool inserted = false;
    auto fail = [&](int failing_line) {
        record.fail_init(failing_line);
        if (inserted) {
            unregister_module(module);
        }
        return -1;
    };
    if (tw::ready_function_type("tarnwell.io.rasterpack.native_function") < 0 ||
        register_module(module, inserted) < 0 || take_builtins() < 0) {
        return fail(line::kModuleSetup);
    }
    const int failed_line = run_body();
    return failed_line == 0 ? 0 : fail(failed_line);
}

TW_MODULE_DEFINITION("rasterpack", state.record, module_exec)

}  // namespace

PyMODINIT_FUNC PyInit_rasterpack() { return PyModuleDef_Init(&module_def); }
