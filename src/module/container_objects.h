// The Python objects of the core's descriptions: the dicts, lists and record
// tuples the parsers' callers have always received, built from the plain C++
// descriptions; and Python metadata dicts turned into metadata lists for the
// writers. REQUIRES: the interpreter lock is held.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "format/container_index.h"
#include "format/metadata.h"
#include "module/metadata_objects.h"
#include "format/parser.h"
#include "format/text.h"
#include "kvcache/kv_parse.h"

namespace zarkload {

namespace py = pybind11;

// A dict of the entries in order; strings and keys become str, integers int,
// floats float, booleans bool, arrays lists (nested to any depth).
py::dict metadata_dict(const metadata_list &entries);

// The 14-element record tuple of tensor i: (name, position, dtype, shape,
// payload_offset, logical_nbytes, stored_nbytes, tensor_flags,
// compression_codec, shuffle_elem_size, checksum_type, checksum,
// storage_format, chunks), each chunk a 10-tuple in record order. Texts
// are decoded as strict UTF-8, raising the interpreter's decoding error.
py::tuple tensor_record_tuple(const container_index &index, size_t i);
// Every tensor name, in directory order.
py::list tensor_names(const container_index &index);

// {"version", "metadata", "tensor_records" (only `with_records`),
// "segments", "moe_experts", "header_length", "payload_end",
// "footer_overlay"}.
py::dict container_dict(const container_description &d, bool with_records);

// {"version", "metadata", "entries", "payload_offset"}; each entry a dict
// with its entry_id and fields in record order.
py::dict kv_dict(const kv_description &d);

// Sets the Python error these core errors have always surfaced as and
// returns true: a text that is not UTF-8 as the interpreter's decoding error
// (or, for one shown in a message, `raise_error` with the message the
// interpreter renders), a metadata value of the wrong type as `raise_error`
// with pybind11's cast error text. Returns false for any other exception.
bool raise_text_or_type_error(std::exception_ptr thrown,
                              void (*raise_error)(const error &shown));

// Appends a footer overlay of the metadata dict's entries to the container at
// `path`, reading the values the way `values` says; the interpreter lock is
// released once the dict is read.
void append_overlay(const std::string &path, const py::dict &metadata, uint64_t generation,
                    metadata_values values);

}  // namespace zarkload
