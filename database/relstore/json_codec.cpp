// The C-level path of json.loads and json.dumps. With default arguments
// the json module's own functions come down to:
//   loads(s):  _default_decoder.decode(s): skip " \t\n\r", call the C
//              scanner at that index, skip " \t\n\r" again, and refuse
//              anything left over (a leading BOM, which loads refuses,
//              is refused by the scanner too, so it reaches loads);
//   dumps(l):  for a list of exact strs, "[" + ", ".join(each string
//              through the C `encode_basestring_ascii`) + "]".
// This file does the same steps directly, and reads the commonest text of
// all, a flat array of strings without escapes, without the scanner (whose
// tuple-and-keywords call costs more than the reading). Whatever it does
// not handle (another type, a leftover, any error) goes to the function as
// found, so results and exceptions are the json module's own.
#include "relstore/json_codec.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "core/calls.hpp"
#include "core/context.hpp"

namespace relstore {

namespace {

using core::Ref;

/// What a path of this file's own gives: the value; an empty Ref when it
/// failed, with the error set; or nothing, with no error set, when the
/// argument is not one it handles, and the function as found takes it.
using OwnPath = std::optional<Ref>;
inline constexpr std::nullopt_t not_handled = std::nullopt;

/// What module execution found, kept for the life of the process; a
/// second execution (after a failed import) replaces and releases it.
struct JsonFunctions {
    core::StaticRef loads;         // json.loads
    core::StaticRef dumps;         // json.dumps
    core::StaticRef scanner;       // its decoder's C scanner, or empty
    core::StaticRef encode_string; // the C string encoder, or empty
};

JsonFunctions originals;

/// `getattr(object, name)` during setup, throwing on failure.
Ref setup_attr(PyObject* object, const char* name)
{
    return core::take(PyObject_GetAttrString(object, name));
}

/// The default decoder's scanner when it is the C one, else empty.
Ref c_scanner(PyObject* json)
{
    Ref decoder = setup_attr(json, "_default_decoder");
    Ref scanner = setup_attr(decoder.get(), "scan_once");
    Ref scanner_module = core::take(PyImport_ImportModule("json.scanner"));
    Ref c_type = setup_attr(scanner_module.get(), "c_make_scanner");
    if (reinterpret_cast<PyObject*>(Py_TYPE(scanner.get())) != c_type.get())
        return Ref();
    return scanner;
}

/// The C `encode_basestring_ascii` that the default encoder uses, or empty.
Ref c_string_encoder()
{
    Ref encoder_module = core::take(PyImport_ImportModule("json.encoder"));
    Ref encoder =
        setup_attr(encoder_module.get(), "c_encode_basestring_ascii");
    return encoder.get() == Py_None ? Ref() : std::move(encoder);
}

/// The index of the first character from `index` on that is not JSON
/// whitespace.
Py_ssize_t skip_whitespace(PyObject* text, Py_ssize_t index)
{
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    while (index < length) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, index);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            break;
        ++index;
    }
    return index;
}

/// The decoded value of `text`; not handled when the scanner does not
/// take all of it.
OwnPath scan_whole(PyObject* text)
{
    Ref start = Ref::steal(PyLong_FromSsize_t(skip_whitespace(text, 0)));
    if (!start)
        return Ref();
    Ref pair = core::call(originals.scanner.get(), text, start.get());
    if (!pair)
        return pair;
    if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
        return not_handled;
    const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(pair.get(), 1));
    if (end == -1 && PyErr_Occurred())
        return Ref();
    if (end < 0 || skip_whitespace(text, end) != PyUnicode_GET_LENGTH(text))
        return not_handled;
    return Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
}

/// The list that a JSON array of strings without escapes or control
/// characters decodes to, read here directly, as the scanner would read it
/// (each item the text between its quotes); not handled for any other
/// text, which is left to the scanner.
OwnPath flat_string_array(PyObject* text)
{
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const auto at = [&](Py_ssize_t i) {
        return i < length ? PyUnicode_READ(kind, data, i) : Py_UCS4{0};
    };
    Py_ssize_t i = skip_whitespace(text, 0);
    if (at(i) != '[')
        return not_handled;
    Ref items = core::new_list();
    if (!items)
        return items;
    i = skip_whitespace(text, i + 1);
    bool closed = at(i) == ']';
    while (!closed) {
        if (at(i) != '"')
            return not_handled;
        const Py_ssize_t start = ++i;
        for (Py_UCS4 c = at(i); c != '"'; c = at(++i)) {
            if (i >= length || c == '\\' || c < 0x20)
                return not_handled;
        }
        if (!core::append(items,
                          Ref::steal(PyUnicode_Substring(text, start, i))))
            return Ref();
        i = skip_whitespace(text, i + 1);
        if (at(i) == ',')
            i = skip_whitespace(text, i + 1);
        else if (at(i) == ']')
            closed = true;
        else
            return not_handled;
    }
    if (skip_whitespace(text, i + 1) != length)
        return not_handled;
    return items;
}

/// True when `list` is an exact list of exact strs.
bool all_exact_strs(PyObject* list)
{
    if (!PyList_CheckExact(list))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i)))
            return false;
    }
    return true;
}

/// "[" + ", ".join(pieces) + "]" for ASCII-only pieces.
Ref join_ascii_array(PyObject* pieces)
{
    const Py_ssize_t count = PyList_GET_SIZE(pieces);
    Py_ssize_t length = 2 + 2 * (count > 0 ? count - 1 : 0);
    for (Py_ssize_t i = 0; i < count; ++i)
        length += PyUnicode_GET_LENGTH(PyList_GET_ITEM(pieces, i));
    Ref text = Ref::steal(PyUnicode_New(length, 127));
    if (!text)
        return Ref();
    Py_UCS1* out = PyUnicode_1BYTE_DATA(text.get());
    *out++ = '[';
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i > 0) {
            *out++ = ',';
            *out++ = ' ';
        }
        PyObject* piece = PyList_GET_ITEM(pieces, i);
        const Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
        std::memcpy(out, PyUnicode_1BYTE_DATA(piece),
                    static_cast<std::size_t>(size));
        out += size;
    }
    *out = ']';
    return text;
}

/// The JSON text of an exact list of exact strs; not handled when the
/// string encoder gave more than ASCII.
OwnPath encode_strings(PyObject* list)
{
    const Py_ssize_t count = PyList_GET_SIZE(list);
    Ref pieces = Ref::steal(PyList_New(count));
    if (!pieces)
        return pieces;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref piece = core::call(originals.encode_string.get(),
                               PyList_GET_ITEM(list, i));
        if (!piece)
            return piece;
        if (!PyUnicode_IS_ASCII(piece.get()))
            return not_handled;
        PyList_SET_ITEM(pieces.get(), i, piece.release());
    }
    return join_ascii_array(pieces.get());
}

/// `own(argument)` when `own_path` says it can serve the call; otherwise,
/// or when it does not handle the argument or fails by an `Exception`,
/// `found(argument)`, whose results and exceptions are the json module's
/// own. Any other error propagates.
Ref own_path_or_found(bool own_path, OwnPath (*own)(PyObject*),
                      PyObject* found, PyObject* argument)
{
    if (own_path) {
        if (OwnPath value = own(argument)) {
            if (*value || !core::discard_exception())
                return std::move(*value);
        }
    }
    return core::call(found, argument);
}

} // namespace

void capture_json_functions(PyObject* module)
{
    Ref json = setup_attr(module, "json");
    originals.loads.keep(setup_attr(json.get(), "loads"));
    originals.dumps.keep(setup_attr(json.get(), "dumps"));
    originals.scanner.keep(c_scanner(json.get()));
    originals.encode_string.keep(c_string_encoder());
}

/// A flat array of plain strings read directly, anything else scanned.
OwnPath decode_text(PyObject* text)
{
    // One named result, built in place: the common case copies nothing.
    OwnPath decoded = flat_string_array(text);
    if (!decoded)
        decoded = scan_whole(text);
    return decoded;
}

Ref json_loads(PyObject* loads, PyObject* text)
{
    const bool own = loads == originals.loads.get() && originals.scanner &&
                     PyUnicode_CheckExact(text);
    return own_path_or_found(own, decode_text, loads, text);
}

Ref json_dumps(PyObject* dumps, PyObject* value)
{
    const bool own = dumps == originals.dumps.get() &&
                     originals.encode_string && all_exact_strs(value);
    return own_path_or_found(own, encode_strings, dumps, value);
}

} // namespace relstore
