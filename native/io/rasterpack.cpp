// tarnwell.io.rasterpack: the rasterpack function, which turns a device image into the bytes
// of a PNG, JPEG or TIFF file through one host copy and OpenCV's encode-to-memory call.
#include <cstring>

#include "attribute_site.hpp"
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

tw::ModuleRecord record("rasterpack", "tarnwell.io.rasterpack", "io/rasterpack");

// Interned names, made once at exec.
#define TW_NAMES(X)                                                                                         \
    X(cp) X(cv2) X(np) X(rgb_to_bgr) X(to_uint8) X(to_uint16) X(asnumpy) X(imencode) X(tobytes) X(dtype)  \
    X(uint8) X(lower) X(IMWRITE_JPEG_QUALITY) X(IMWRITE_PNG_COMPRESSION) X(IMWRITE_TIFF_COMPRESSION)       \
    X(jpg) X(jpeg) X(png) X(tiff) X(tif) X(cupy) X(numpy) X(rasterpack) X(__test__)

struct Constants {
#define TW_DECLARE(n) PyObject* n = nullptr;
    TW_NAMES(TW_DECLARE)
#undef TW_DECLARE
    PyObject* dot = nullptr;
    PyObject* default_ext = nullptr;  // ".png"
    PyObject* full_name = nullptr;    // the sys.modules key
    PyObject* color_bgr = nullptr;    // "color.bgr", relative to the package two levels up
    PyObject* utils_dtypes = nullptr;
    PyObject* from_color_bgr = nullptr;    // ("rgb_to_bgr",)
    PyObject* from_utils_dtypes = nullptr;  // ("to_uint8", "to_uint16")
    PyObject* unsupported_prefix = nullptr;
    PyObject* int3 = nullptr;
    PyObject* int5 = nullptr;
    PyObject* int100 = nullptr;
    PyObject* int_minus1 = nullptr;
    PyObject* defaults = nullptr;  // (".png", -1, False)
    bool ready = false;
};
Constants K;

// Built-ins taken once at exec.
struct Builtins {
    PyObject* ValueError = nullptr;
    PyObject* RuntimeError = nullptr;
} B;

// ---- small call helpers -------------------------------------------------------------------

inline Ref global(PyObject* name) { return record.global(name); }

// `global_name(arg)`, the name resolved at the moment of the call.
inline Ref call_global1(PyObject* name, PyObject* arg) {
    Ref callable = global(name);
    return callable ? call1(callable.get(), arg) : nullptr;
}

// ---- rasterpack ----------------------------------------------------------------------------

// "." + ext.lower(): the encoder's extension text, and the text the format tests read from
// index 1 on. ASCII texts, the usual case, are lowered in one pass into the new text.
Ref dotted_lower(PyObject* ext) {
    if (PyUnicode_READY(ext) < 0) {
        return nullptr;
    }
    if (!PyUnicode_IS_ASCII(ext)) {
        Ref lowered = call_method0(ext, K.lower);
        return lowered ? Ref::steal(PyUnicode_Concat(K.dot, lowered.get())) : nullptr;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(ext);
    Ref dotted = Ref::steal(PyUnicode_New(length + 1, 127));
    if (!dotted) {
        return nullptr;
    }
    const Py_UCS1* from = PyUnicode_1BYTE_DATA(ext);
    Py_UCS1* to = PyUnicode_1BYTE_DATA(dotted.get());
    to[0] = '.';
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS1 c = from[i];
        to[i + 1] = c >= 'A' && c <= 'Z' ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
    }
    return dotted;
}

// Does the lowered `ext` (in `dotted`, after the dot) contain `needle`, an ASCII name?
// 1, 0 or -1. An extension is a few letters: a plain scan beats a general search here.
inline int contains(PyObject* dotted, PyObject* needle) {
    if (!PyUnicode_IS_ASCII(dotted)) {
        const Py_ssize_t at = PyUnicode_Find(dotted, needle, 1, PY_SSIZE_T_MAX, 1);
        return at >= 0 ? 1 : at == -1 ? 0 : -1;
    }
    const Py_UCS1* text = PyUnicode_1BYTE_DATA(dotted) + 1;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(dotted) - 1;
    const Py_UCS1* name = PyUnicode_1BYTE_DATA(needle);
    const Py_ssize_t name_length = PyUnicode_GET_LENGTH(needle);
    for (Py_ssize_t i = 0; i + name_length <= length; ++i) {
        if (text[i] == name[0] && std::memcmp(text + i + 1, name + 1, static_cast<size_t>(name_length - 1)) == 0) {
            return 1;
        }
    }
    return 0;
}

// `param == -1` for an exact int.
inline bool is_default_param(PyObject* param) {
    int overflow = 0;
    return PyLong_AsLongAndOverflow(param, &overflow) == -1 && overflow == 0;
}

// `image.dtype != np.uint8`; 1, 0 or -1.
int dtype_is_not_uint8(PyObject* image) {
    Ref dtype = Ref::steal(PyObject_GetAttr(image, K.dtype));
    if (!dtype) {
        return -1;
    }
    Ref np = global(K.np);
    static tw::AttributeSite uint8_site;
    Ref uint8 = np ? uint8_site.read(np.get(), K.uint8) : nullptr;
    Ref differs = uint8 ? Ref::steal(PyObject_RichCompare(dtype.get(), uint8.get(), Py_NE)) : nullptr;
    return differs ? PyObject_IsTrue(differs.get()) : -1;
}

// One row of the format table, tested in order; the first whose names occur in `ext` wins.
struct Format {
    PyObject* Constants::*names[2];  // substrings of the lowered ext
    PyObject* Constants::*default_param;
    PyObject* Constants::*flag;     // cv2 constant that `options` starts with
    bool always_uint8;              // JPEG; PNG and TIFF widen anything that is not uint8
    int test_line;
    int type_test_line;
    int convert_line;
    int options_line;
};

const Format kFormats[] = {
    {{&Constants::jpg, &Constants::jpeg}, &Constants::int100, &Constants::IMWRITE_JPEG_QUALITY, true,
     line::kJpegTest, 0, line::kJpegConvert, line::kJpegOptions},
    {{&Constants::png, nullptr}, &Constants::int3, &Constants::IMWRITE_PNG_COMPRESSION, false, line::kPngTest,
     line::kPngTypeTest, line::kPngConvert, line::kPngOptions},
    {{&Constants::tiff, &Constants::tif}, &Constants::int5, &Constants::IMWRITE_TIFF_COMPRESSION, false,
     line::kTiffTest, line::kTiffTypeTest, line::kTiffConvert, line::kTiffOptions},
};

// 1 when `format` matches the lowered ext, 0 when not, -1 on error.
int matches(const Format& format, PyObject* dotted) {
    for (PyObject* Constants::*name : format.names) {
        if (name == nullptr) {
            break;
        }
        const int found = contains(dotted, K.*name);
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

// What an `ext` selects: the encoder's extension text and the first matching row of kFormats
// (nullptr when none matches).
struct ExtChoice {
    Ref dotted;
    const Format* format = nullptr;
};

// The last `ext` decided, held by reference so that identity keeps meaning the same text.
// Callers pass the same literal call after call, which then costs one comparison.
struct {
    PyObject* ext = nullptr;
    PyObject* dotted = nullptr;
    const Format* format = nullptr;
} last_choice;

// Fills `choice`. Returns 0, or the traceback line of the failing test with an exception set.
int choose_format(PyObject* ext, ExtChoice& choice) {
    if (ext == last_choice.ext) {
        choice.dotted = Ref::borrow(last_choice.dotted);
        choice.format = last_choice.format;
        return 0;
    }
    // Made before the tests, which read it: only a failed allocation could tell the difference.
    choice.dotted = dotted_lower(ext);
    if (!choice.dotted) {
        return line::kJpegTest;
    }
    for (const Format& format : kFormats) {
        const int matched = matches(format, choice.dotted.get());
        if (matched < 0) {
            return format.test_line;
        }
        if (matched) {
            choice.format = &format;
            break;
        }
    }
    Py_XSETREF(last_choice.ext, Py_NewRef(ext));
    Py_XSETREF(last_choice.dotted, choice.dotted.new_ref());
    last_choice.format = choice.format;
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
        static tw::AttributeSite imencode_site;
        Ref cv2 = global(K.cv2);
        Ref imencode = cv2 ? imencode_site.read(cv2.get(), K.imencode) : nullptr;
        PyObject* args[4] = {nullptr, dotted, image, options};
        Ref result = imencode ? Ref::steal(PyObject_Vectorcall(imencode.get(), args + 1,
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
            tw::raise_new(B.RuntimeError, message.get());
        }
        return call.fail(line::kEncodeFailed);
    }
    Ref bytes = call_method0(encoded_image.get(), K.tobytes);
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
        image = call_global1(K.rgb_to_bgr, image.get());
        if (!image) {
            return call.fail(line::kSwap);
        }
    }
    {
        static tw::AttributeSite asnumpy_site;
        Ref cp = global(K.cp);
        Ref asnumpy = cp ? asnumpy_site.read(cp.get(), K.asnumpy) : nullptr;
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
        Ref message = Ref::steal(PyUnicode_Concat(K.unsupported_prefix, ext));
        if (message) {
            tw::raise_new(B.ValueError, message.get());
        }
        return call.fail(line::kUnsupported);
    }
    const Format& format = *choice.format;

    PyObject* effective_param = is_default_param(param) ? K.*format.default_param : param;
    bool convert = format.always_uint8;
    if (!convert) {
        const int not_uint8 = dtype_is_not_uint8(image.get());
        if (not_uint8 < 0) {
            return call.fail(format.type_test_line);
        }
        convert = not_uint8 != 0;
    }
    if (convert) {
        image = call_global1(format.always_uint8 ? K.to_uint8 : K.to_uint16, image.get());
        if (!image) {
            return call.fail(format.convert_line);
        }
    }
    Ref options = Ref::steal(PyList_New(2));
    {
        Ref cv2 = options ? global(K.cv2) : nullptr;
        static tw::AttributeSite flag_sites[3];  // one per row of kFormats
        Ref flag = cv2 ? flag_sites[&format - kFormats].read(cv2.get(), K.*format.flag) : nullptr;
        if (!flag) {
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
};

// ---- module initialisation ---------------------------------------------------------------------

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
    K.dot = tw::intern(".");
    K.default_ext = tw::intern(".png");
    K.full_name = tw::intern(record.full_name());
    K.color_bgr = tw::intern("color.bgr");
    K.utils_dtypes = tw::intern("utils.dtypes");
    K.unsupported_prefix = tw::intern("Unsupported image format: ");
    K.from_color_bgr = PyTuple_Pack(1, K.rgb_to_bgr);
    K.from_utils_dtypes = PyTuple_Pack(2, K.to_uint8, K.to_uint16);
    K.int3 = PyLong_FromLong(3);
    K.int5 = PyLong_FromLong(5);
    K.int100 = PyLong_FromLong(100);
    K.int_minus1 = PyLong_FromLong(-1);
    if (PyErr_Occurred() || !K.dot || !K.default_ext || !K.full_name || !K.color_bgr || !K.utils_dtypes ||
        !K.unsupported_prefix || !K.from_color_bgr || !K.from_utils_dtypes || !K.int3 || !K.int5 || !K.int100 ||
        !K.int_minus1) {
        return -1;
    }
    K.ready = true;
    return 0;
}

int resolve_builtins() {
    PyObject** const slots[2] = {&B.ValueError, &B.RuntimeError};
    const char* const names[2] = {"ValueError", "RuntimeError"};
    for (int i = 0; i < 2; ++i) {
        Ref value = tw::lookup_builtin(record.builtins(), names[i]);
        if (!value) {
            return -1;
        }
        Py_XSETREF(*slots[i], value.release());
    }
    return 0;
}

// The module under its full name in sys.modules, for loaders that run exec before (or without)
// putting it there. Sets `inserted` when this step put it there.
int register_module(PyObject* module, bool& inserted) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* present = PyDict_GetItemWithError(modules, K.full_name);
    if (present != nullptr || PyErr_Occurred()) {
        return present != nullptr ? 0 : -1;
    }
    if (PyDict_SetItem(modules, K.full_name, module) < 0) {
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
    if (PyDict_GetItemWithError(modules, K.full_name) == module) {
        PyDict_DelItem(modules, K.full_name);
    }
    PyErr_Clear();
    pending.restore();
}

// `name = value` in the module globals.
inline int bind(PyObject* name, PyObject* value) { return PyDict_SetItem(record.globals(), name, value); }

// `from <level 2>.<module_name> import <names>`, each bound under its own name.
int import_names(PyObject* module_name, PyObject* fromlist) {
    Ref module = tw::import_module(module_name, record.globals(), fromlist, 2);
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
    PyObject* globals = record.globals();
    const struct {
        PyObject* module;
        PyObject* as;
        int at;
    } imports[] = {
        {K.cupy, K.cp, line::kImportCupy},
        {K.cv2, K.cv2, line::kImportCv2},
        {K.numpy, K.np, line::kImportNumpy},
    };
    for (const auto& import : imports) {
        Ref module = tw::import_module(import.module, globals, nullptr, 0);
        if (!module || bind(import.as, module.get()) < 0) {
            return import.at;
        }
    }
    if (import_names(K.color_bgr, K.from_color_bgr) < 0) {
        return line::kImportColor;
    }
    if (import_names(K.utils_dtypes, K.from_utils_dtypes) < 0) {
        return line::kImportDtypes;
    }
    {
        Ref function = tw::make_function(kRasterpack, record.home(), K.defaults);
        if (!function || bind(K.rasterpack, function.get()) < 0) {
            return line::kRasterpack;
        }
    }
    {
        Ref test = Ref::steal(PyDict_New());
        if (!test || bind(K.__test__, test.get()) < 0) {
            return line::kTestDict;
        }
    }
    return 0;
}

int module_exec(PyObject* module) {
    const int state = record.begin_exec(module);
    if (state != 0) {
        return state > 0 ? 0 : -1;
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
    if (tw::ready_function_type() < 0 || register_module(module, inserted) < 0 || resolve_builtins() < 0) {
        return fail(line::kModuleSetup);
    }
    if (K.defaults == nullptr) {
        K.defaults = PyTuple_Pack(3, K.default_ext, K.int_minus1, Py_False);
        if (K.defaults == nullptr) {
            return fail(line::kModuleSetup);
        }
    }
    const int failed_line = run_body();
    return failed_line == 0 ? 0 : fail(failed_line);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) { return record.create(spec); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "rasterpack", nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_rasterpack() { return PyModuleDef_Init(&module_def); }
