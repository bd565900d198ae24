#pragma once
#include <string>

// The text escaped for insertion between the quotes of a JSON string: values
// that travel back to a peer inside the requests we write.
std::string json_escape(const std::string& text);
