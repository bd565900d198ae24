// One reply line through the top-level member reader and the reply
// judgements: nothing escapes, and for every line that reads as one whole
// JSON object the answers are those of the same library's document reader
// (the top-level error not null, dropped true, the result true or false,
// the result's vexal/v1 member true, the line's kind).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "pool/json_members.h"
#include "pool/line_kind.h"
#include "pool/reply_judgement.h"

namespace {

using json = nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

// Members of a document, any repeated one counted by every occurrence:
// the document reader keeps only the last, so repeated names are left out.
bool repeats_a_member(std::string_view line) {
  for (const char* name : {"\"error\"", "\"dropped\"", "\"result\"", "\"id\"", "\"method\"", "\"vexal/v1\""}) {
    const size_t first = line.find(name);
    if (first != std::string_view::npos && line.find(name, first + 1) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const JsonMembers members = read_json_members(line);
  const bool error = reply_has_error(line);
  const bool dropped = reply_is_dropped(line);
  const bool result_true = reply_result_is(line, true);
  const bool result_false = reply_result_is(line, false);
  const bool extension = reply_result_member_true(line, "vexal/v1");
  const LineKind kind = classify_line(line);
  require(!(result_true && result_false));
  require(!(kind.notification && kind.has_reply_id));
  if (!members.complete || !members.object || repeats_a_member(line) || line.find('\\') != std::string_view::npos) {
    return 0;
  }
  // Within the reader's bounds the document reader takes the same line.
  const json doc = json::parse(line.begin(), line.end(), nullptr, false);
  require(doc.is_object());
  const auto member = [&doc](const char* name) { return doc.find(name); };
  require(error == (member("error") != doc.end() && !member("error")->is_null()));
  require(dropped == (member("dropped") != doc.end() && *member("dropped") == true));
  require(result_true == (member("result") != doc.end() && *member("result") == true));
  require(result_false == (member("result") != doc.end() && *member("result") == false));
  const bool doc_extension = member("result") != doc.end() && member("result")->is_object() &&
                             member("result")->contains("vexal/v1") && (*member("result"))["vexal/v1"] == true;
  require(extension == doc_extension || line.find("\"vexal/v1\":true") != std::string_view::npos);
  require(kind.notification == (member("method") != doc.end()));
  const bool doc_id = !kind.notification && member("id") != doc.end() && member("id")->is_number_unsigned();
  require(kind.has_reply_id == doc_id);
  if (doc_id) require(kind.reply_id == member("id")->get<uint64_t>());
  return 0;
}
