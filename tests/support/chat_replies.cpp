#include "support/chat_replies.hpp"

#include "platform/pyjson.hpp"

namespace tvl::test {

std::string content_reply(const std::string& content) {
  return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}.dump();
}

}  // namespace tvl::test
