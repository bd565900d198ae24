#pragma once
// Values from outside (a pool, a gateway, the user) in key=value log fields,
// written so that no value can end its field early or add fields of its own.
#include <cstddef>
#include <string>
#include <string_view>

// Whether the value must be quoted: it holds a blank, a double quote, an
// equals sign or a control character (C0, DEL, or C1 in its UTF-8 form).
bool log_value_needs_quotes(std::string_view text);

// The value as it stands when it needs no quotes; otherwise in double quotes
// with '"' and '\' escaped, as logfmt readers expect. The log writer escapes
// the control characters themselves.
std::string log_value(std::string_view text);

// The value always in double quotes, escaped the same way: for fields that
// are quoted whatever they hold, such as error texts.
std::string log_quoted(std::string_view text);

// At most this many bytes of a peer's text go into a log_excerpt.
inline constexpr size_t kLogExcerptBytes = 32;

// The first kLogExcerptBytes bytes of a peer's text (trailing bytes, a
// method name) for a field, always in double quotes: printable ASCII as it
// stands ('"' and '\' escaped), every other byte as \xHH. However long the
// text and whatever bytes it holds, the field is short, plain ASCII.
std::string log_excerpt(std::string_view text);
