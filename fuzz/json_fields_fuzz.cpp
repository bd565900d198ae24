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
#include "pool/peer_line.h"
#include "pool/share_reply.h"
#include "utf8_check.h"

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

// A log excerpt's text: quoted, with \" \\ and \xHH escapes and nothing else.
std::string decode_excerpt(const std::string& excerpt) {
  if (excerpt.front() != '"' || excerpt.back() != '"') std::abort();
  std::string text;
  for (size_t i = 1; i + 1 < excerpt.size(); ++i) {
    const char c = excerpt[i];
    if (c == '"') std::abort();
    if (c != '\\') {
      text += c;
      continue;
    }
    if (i + 2 >= excerpt.size()) std::abort();
    const char e = excerpt[++i];
    if (e == '"' || e == '\\') {
      text += e;
    } else if (e == 'x' && i + 3 < excerpt.size()) {
      text += static_cast<char>(std::stoi(excerpt.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      std::abort();
    }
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

  // A reply with a method of its own carries a result or an error too.
  uint64_t id = 0;
  if (is_notification(line) && reply_id_of(line, id) && json_member(line.value, "result") == nullptr &&
      json_member(line.value, "error") == nullptr) {
    std::abort();
  }
  if (!line.readable && (is_notification(line) || reply_id_of(line, id))) std::abort();
  logged_method(line);

  const std::string logged = log_value(text);
  if (read_back(logged) != text) std::abort();
  if (!log_value_needs_quotes(text) && logged != text) std::abort();
  for (const char c : log_value_needs_quotes(text) ? std::string() : text) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) std::abort();
  }

  // A peer's text as a log excerpt: quoted, plain printable ASCII, bounded,
  // and it decodes to the text's first bytes.
  const std::string excerpt = log_excerpt(text);
  if (excerpt.size() < 2 || excerpt.size() > 2 + 4 * kLogExcerptBytes) std::abort();
  for (const char c : excerpt) {
    if (c < 0x20 || c > 0x7e) std::abort();
  }
  if (decode_excerpt(excerpt) != text.substr(0, kLogExcerptBytes)) std::abort();

  // Escaped into a string and read back: the text itself whenever it is
  // UTF-8 (the only texts a string holds), else a UTF-8 text.
  const std::string quoted = "\"" + json_escape(text) + "\"";
  const JsonLine escaped = read_json_line(quoted);
  if (quoted.size() <= kMaxJsonBytes && !escaped.readable) std::abort();
  if (escaped.readable && !well_formed_utf8(escaped.value.text)) std::abort();
  if (escaped.readable && well_formed_utf8(text) && escaped.value.text != text) std::abort();
  return 0;
}
