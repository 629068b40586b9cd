// Argument conversions. Each returns false with a Python exception set, the
// note naming the parameter already added.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

namespace tickloom::py {

// A str (or subclass) to UTF-8 text. Anything else is the type-mismatch
// TypeError; lone surrogates give the interpreter's UnicodeEncodeError.
bool convert_text(PyObject* value, const char* name, std::string& out);

// An int, or anything with __index__, to unsigned 64-bit.
bool convert_u64(PyObject* value, const char* name, std::uint64_t& out);

// As convert_u64, then "out of range integral type conversion attempted"
// from 2^32 on.
bool convert_u32(PyObject* value, const char* name, std::uint32_t& out);

// The interpreter's float conversion (float, int, __float__, __index__).
bool convert_f64(PyObject* value, const char* name, double& out);

}  // namespace tickloom::py
