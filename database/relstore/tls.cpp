// TLS of the store's connections: whether the configuration asks for the
// server's certificate to be verified, and whether a session is encrypted.
// A session opened under such a configuration that turns out to be plain
// text is closed unused: pymysql 1.0.2 connects in plain text to a server
// that offers no TLS, whatever its ssl keywords say.
#include <optional>

#include "core/context.hpp"
#include "relstore/store.hpp"

namespace relstore {

namespace {

using core::call_method;
using core::get_attr;
using core::Truth;

namespace names_here {
inline StaticStr ssl("ssl");
inline StaticStr ssl_ca("ssl_ca");
inline StaticStr ssl_cert("ssl_cert");
inline StaticStr ssl_key("ssl_key");
inline StaticStr ssl_verify_cert("ssl_verify_cert");
inline StaticStr ssl_verify_identity("ssl_verify_identity");
inline StaticStr ca("ca");
inline StaticStr capath("capath");
inline StaticStr verify_mode("verify_mode");
inline StaticStr ssl_context("SSLContext");
inline StaticStr ssl_socket("SSLSocket");
inline StaticStr cert_none("CERT_NONE");
inline StaticStr socket("_sock");
inline StaticStr lower("lower");
inline StaticStr cipher_status("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
} // namespace names_here

/// The error number the client uses for a TLS connection that failed,
/// "SSL is required but the server doesn't support it" among them.
constexpr long ssl_connection_error = 2026;

Ref ssl_module()
{
    return Ref::steal(PyImport_ImportModule("ssl"));
}

/// `keywords.get(name)`
Ref keyword(PyObject* keywords, const StaticStr& name)
{
    return call_method(keywords, names::get.get(), name.get());
}

/// `bool(keywords.get(name))`
Truth keyword_true(PyObject* keywords, const StaticStr& name)
{
    return core::truth(keyword(keywords, name));
}

/// Whether `text` is one of `words` (lower case, NULL-terminated).
Truth is_one_of(PyObject* text, const char* const* words)
{
    Ref lowered = call_method(text, names_here::lower.get());
    if (!lowered)
        return Truth(-1);
    for (; *words; ++words)
        if (PyUnicode_CompareWithASCIIString(lowered.get(), *words) == 0)
            return Truth(1);
    return Truth(0);
}

/// Whether an `ssl` mapping makes the client check the certificate, as
/// pymysql reads its `verify_mode` (absent: checked when a CA is named).
Truth mapping_verifies(PyObject* mapping)
{
    Ref ca = keyword(mapping, names_here::ca);
    Ref capath = ca ? keyword(mapping, names_here::capath) : Ref();
    Ref mode = capath ? keyword(mapping, names_here::verify_mode) : Ref();
    if (!mode)
        return Truth(-1);
    const bool names_ca = ca.get() != Py_None || capath.get() != Py_None;
    if (mode.get() == Py_None)
        return Truth(names_ca);
    if (PyBool_Check(mode.get()))
        return Truth(mode.get() == Py_True);
    if (!PyUnicode_Check(mode.get()))
        return Truth(names_ca);
    static const char* const unchecked[] = {"none", "0", "false", "no",
                                            nullptr};
    static const char* const checked[] = {"optional", "required", "1",
                                          "true",     "yes",      nullptr};
    const Truth off = is_one_of(mode.get(), unchecked);
    if (off.failed() || off)
        return off.failed() ? off : Truth(0);
    const Truth on = is_one_of(mode.get(), checked);
    return on.failed() || on ? on : Truth(names_ca);
}

/// Whether the `ssl` keyword makes the client check the certificate: an
/// `ssl.SSLContext` whose `verify_mode` is not CERT_NONE, or a mapping
/// that asks for it.
Truth ssl_keyword_verifies(PyObject* keywords)
{
    Ref given = keyword(keywords, names_here::ssl);
    const Truth present = core::truth(given);
    if (present.failed() || !present)
        return present;
    Ref ssl = ssl_module();
    Ref context_type = get_attr(ssl, names_here::ssl_context.get());
    if (!context_type)
        return Truth(-1);
    const int is_context =
        PyObject_IsInstance(given.get(), context_type.get());
    if (is_context < 0)
        return Truth(-1);
    if (!is_context)
        return mapping_verifies(given.get());
    Ref mode = get_attr(given, names_here::verify_mode.get());
    Ref none = get_attr(ssl, names_here::cert_none.get());
    if (!mode || !none)
        return Truth(-1);
    return Truth(PyObject_RichCompareBool(mode.get(), none.get(), Py_NE));
}

/// Whether the connection's socket is an `ssl.SSLSocket`; nothing, with no
/// error set, when
/// the connection keeps no `_sock` (another client), which the caller then
/// asks the server.
std::optional<Truth> socket_encrypted(PyObject* conn)
{
    PyObject* found = nullptr;
    const int has_socket =
        PyObject_GetOptionalAttr(conn, names_here::socket.get(), &found);
    if (has_socket == 0)
        return std::nullopt;
    if (has_socket < 0)
        return Truth(-1);
    Ref socket = Ref::steal(found);
    Ref socket_type = get_attr(ssl_module(), names_here::ssl_socket.get());
    if (!socket_type)
        return Truth(-1);
    return Truth(PyObject_IsInstance(socket.get(), socket_type.get()));
}

/// The last field of a row: a tuple's, or a dict cursor's last value.
Ref last_field(PyObject* row)
{
    Ref fields = PyDict_Check(row) ? Ref::steal(PyDict_Values(row))
                                   : Ref::steal(PySequence_List(row));
    const Py_ssize_t count = fields ? PyList_GET_SIZE(fields.get()) : -1;
    if (count < 0)
        return Ref();
    if (count == 0)
        return core::none();
    return Ref::borrow(PyList_GET_ITEM(fields.get(), count - 1));
}

/// Whether the server says the session is encrypted: its `Ssl_cipher` is
/// not empty.
Truth server_says_encrypted(PyObject* conn)
{
    Ref cipher;
    Ref manager = call_method(conn, names::cursor.get());
    const bool read = core::with_block(manager, [&](PyObject* cursor) {
        Ref row;
        if (!call_method(cursor, names::execute.get(),
                         names_here::cipher_status.get()) ||
            !(row = call_method(cursor, names::fetchone.get())))
            return false;
        cipher = row.get() == Py_None ? core::none() : last_field(row.get());
        return static_cast<bool>(cipher);
    });
    if (!read)
        return Truth(-1);
    return core::truth(cipher);
}

Truth encrypted(PyObject* conn)
{
    if (const std::optional<Truth> by_socket = socket_encrypted(conn))
        return *by_socket;
    return server_says_encrypted(conn);
}

/// Raises the client's OperationalError (ConnectionError when the client
/// has none) for a plain-text session that was to be verified. Anything
/// but an `Exception` met on the way is raised instead.
void raise_not_encrypted(const Arguments& args)
{
    constexpr const char* message =
        "the session is not encrypted, but the configuration asks for the "
        "server's certificate to be verified: the connection was closed "
        "unused";
    Ref error_type =
        get_attr(args.global(names::pymysql), names::operational_error.get());
    if (!error_type) {
        if (core::discard_exception())
            PyErr_SetString(PyExc_ConnectionError, message);
        return;
    }
    Ref number = Ref::steal(PyLong_FromLong(ssl_connection_error));
    if (!number)
        return;
    Ref error = core::call(error_type, number.get(), core::str(message));
    if (error)
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())),
                        error.get());
}

} // namespace

Truth asks_verification(PyObject* keywords)
{
    // pymysql reads the ssl_* keywords first; when any of them is true it
    // builds its TLS settings from them alone and ignores `ssl`.
    for (const StaticStr* name :
         {&names_here::ssl_verify_cert, &names_here::ssl_verify_identity}) {
        const Truth verify = keyword_true(keywords, *name);
        if (verify.failed() || verify)
            return verify;
    }
    for (const StaticStr* name :
         {&names_here::ssl_ca, &names_here::ssl_cert, &names_here::ssl_key}) {
        const Truth given = keyword_true(keywords, *name);
        if (given.failed() || given)
            return given.failed() ? given : Truth(0);
    }
    return ssl_keyword_verifies(keywords);
}

bool refuse_plain_text(const Arguments& args, PyObject* conn,
                       PyObject* keywords)
{
    // Nothing of the store's has been sent on `conn` when it is closed
    // here; closing may fail on a session that is going wrong, and the
    // error that led to it is what matters.
    auto close_unused = [&] {
        return static_cast<bool>(call_method(conn, names::close.get())) ||
               core::discard_exception();
    };
    const Truth verify = asks_verification(keywords);
    if (verify.failed()) {
        core::clean_up_after_error(close_unused);
        return false;
    }
    if (!verify)
        return true;
    const Truth secure = encrypted(conn);
    if (secure)
        return true;
    if (secure.failed() && !core::discard_exception())
        return false;
    if (!close_unused())
        return false;
    raise_not_encrypted(args);
    return false;
}

} // namespace relstore
