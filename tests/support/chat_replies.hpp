#pragma once
// Reply bodies of a stand-in OpenAI-compatible chat completion service.
#include <string>

namespace tvl::test {

// {"choices": [{"message": {"content": content}}]}
std::string content_reply(const std::string& content);

}  // namespace tvl::test
