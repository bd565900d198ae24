// One pool line read and then taken apart as the clients take it: every
// field reader on the line and on its payloads, the share reply's judgement
// and the line's kind. Every failure is one of the documented exceptions;
// escaping a text and reading it back gives the text; and the line written as
// a log value reads back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/log_value.h"
#include "pool/json_fields.h"
#include "pool/json_line.h"
#include "pool/json_text.h"
#include "pool/pool_rpc.h"
#include "pool/share_reply.h"

namespace {

const char* const kFieldNames[] = {"id",     "method", "params", "result", "error",        "target",
                                   "seed",   "m",      "k",      "rank",   "rows_pattern", "incomplete_header_bytes"};

template <typename Scan>
void scan(Scan&& scanner) {
  try {
    scanner();
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

void take_apart(const JsonValue& object) {
  for (const char* name : kFieldNames) {
    scan([&] { json_int_field(object, name); });
    scan([&] { json_string_field(object, name); });
    scan([&] {
      for (const JsonValue& element : json_array_field(object, name).items) json_element_text(element, "bad");
    });
    scan([&] { json_int_array_field(object, name); });
  }
}

// The text a logfmt reader gets back from a logged value: unquoted values
// as they stand; quoted ones without their quotes and escapes. Aborts when
// a quoted value has a quote or backslash left unescaped.
std::string read_back(const std::string& logged) {
  if (logged.empty() || logged.front() != '"') return logged;
  if (logged.size() < 2 || logged.back() != '"') std::abort();
  std::string text;
  for (size_t i = 1; i + 1 < logged.size(); ++i) {
    char c = logged[i];
    if (c == '"') std::abort();
    if (c == '\\') {
      if (i + 2 >= logged.size()) std::abort();
      c = logged[++i];
      if (c != '"' && c != '\\') std::abort();
    }
    text += c;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const JsonLine line = read_json_line(text);
  take_apart(line.value);
  take_apart(json_member_or_null(line.value, "params"));
  take_apart(json_member_or_null(line.value, "result"));
  judge_share_reply(line.value);

  uint64_t id = 0;
  if (is_notification(line) && reply_id_of(line, id)) std::abort();
  if (!line.readable && (is_notification(line) || reply_id_of(line, id))) std::abort();

  const std::string logged = log_value(text);
  if (read_back(logged) != text) std::abort();
  if (!log_value_needs_quotes(text) && logged != text) std::abort();
  for (const char c : log_value_needs_quotes(text) ? std::string() : text) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) std::abort();
  }

  // Escaped into a string and read back: the text itself, whenever it is
  // UTF-8 (the only texts a string holds).
  const std::string quoted = "\"" + json_escape(text) + "\"";
  const JsonLine escaped = read_json_line(quoted);
  if (escaped.readable && escaped.value.text != text) std::abort();
  bool ascii = quoted.size() <= kMaxJsonBytes;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && !escaped.readable) std::abort();
  return 0;
}
