/*
 * Checks language declarations and maps a task's language to the text a service is sent. A user's
 * declaration goes straight to the validator; a service's reply is first rewritten into the key
 * names the validator knows, with its source set to "advertised", and validator errors are wrapped
 * to carry the reply's error code. The validator builds the record item by item, sharing one set
 * of case-folded languages to catch duplicates. resolve reads the finished record, and to_json
 * writes it with the same keys the validator accepts.
 */
#include "providers/local/language_capability.hpp"

#include <exception>
#include <set>

#include "providers/local/errors.hpp"
#include "platform/text.hpp"
#include "providers/local/json_text.hpp"

namespace tvl::providers::local {
namespace {

constexpr std::size_t kMaxLanguageChars = 160;

constexpr const char* kConfigInvalid = "本地服务语言能力配置无效。";
constexpr const char* kItemsCount = "本地服务语言映射为空或数量过多。";
constexpr const char* kItemInvalid = "本地服务语言映射格式无效。";
constexpr const char* kItemDuplicate = "本地服务语言映射包含重复语言。";
constexpr const char* kAdvertisedInvalid = "本地服务声明的语言能力格式无效。";
constexpr const char* kAdvertisedItemInvalid = "本地服务声明的语言映射格式无效。";
constexpr const char* kAdvertisedConflict = "本地服务声明了冲突的语言请求值。";
constexpr const char* kAdvertisedSecret = "本地服务声明的语言能力包含已配置凭据，已拒绝显示。";

// Works on code points, not bytes: UTF-8 continuation bytes also fall in 0x80-0x9F, so a byte test
// would refuse ordinary text such as "文" (E6 96 87).
bool has_control_char(std::string_view utf8) {
  for (char32_t c : text::to_u32(utf8)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

[[noreturn]] void fail(const char* code, const std::string& message) {
  throw LocalProviderError(code, message);
}

// Only the listed keys may appear in an object.
bool only_keys(const Json& object, std::initializer_list<const char*> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* key : allowed) known = known || it.key() == key;
    if (!known) return false;
  }
  return true;
}

bool is_one_of(const Json* value, std::initializer_list<const char*> texts) {
  if (!value || !value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  for (const char* t : texts) {
    if (s == t) return true;
  }
  return false;
}

// `seen` is shared by the items of one declaration. Duplicates are compared case-folded because
// resolve matches that way: with both "English" and "ENGLISH" present, the second could never be
// matched by its language.
LocalProviderLanguageItem validate_item(const Json& raw, std::set<std::string>& seen) {
  if (!raw.is_object() || !only_keys(raw, {"language", "request_value", "label"})) fail(LOCAL_CAPABILITY_MISMATCH, kItemInvalid);
  static const Json kNull;
  const Json* language = json_member(raw, "language");
  LocalProviderLanguageItem item;
  // A missing key is passed on as null, which the string check refuses with a message naming this
  // field.
  item.language = bounded_language_string(language ? *language : kNull, "语言标识");
  if (!seen.insert(text::casefold(item.language)).second) fail(LOCAL_CAPABILITY_MISMATCH, kItemDuplicate);
  const Json* request_value = json_member(raw, "request_value");
  item.request_value = bounded_language_string(request_value ? *request_value : kNull, "语言请求值");
  const Json* label = json_member(raw, "label");
  if (label && !label->is_null()) item.label = bounded_language_string(*label, "语言名称");
  return item;
}

}  // namespace

std::string bounded_language_string(const Json& value, std::string_view field) {
  const std::string message = "本地服务" + std::string(field) + "格式无效。";
  if (!value.is_string()) fail(LOCAL_CAPABILITY_MISMATCH, message);
  // The limits apply to the stripped text, so surrounding blanks do not count towards the 160.
  std::string stripped = text::strip(value.get_ref<const std::string&>());
  if (stripped.empty() || text::utf8_length(stripped) > kMaxLanguageChars || has_control_char(stripped)) {
    fail(LOCAL_CAPABILITY_MISMATCH, message);
  }
  return stripped;
}

LocalProviderLanguageCapability validate_language_capability(const Json* raw) {
  // Declaring nothing is valid and yields the defaults: mode "unknown", source "manual", no items.
  if (!raw || raw->is_null()) return {};
  if (!raw->is_object() || !only_keys(*raw, {"mode", "source", "items"})) fail(LOCAL_CAPABILITY_MISMATCH, kConfigInvalid);
  const Json* mode = json_member(*raw, "mode");
  const Json* source = json_member(*raw, "source");
  const Json* items = json_member(*raw, "items");
  // Past this check mode and source are present strings and items is an array, which the
  // dereferences below rely on.
  if (!is_one_of(mode, {"all", "list", "unknown"}) || !is_one_of(source, {"manual", "advertised"}) || !items ||
      !items->is_array()) {
    fail(LOCAL_CAPABILITY_MISMATCH, kConfigInvalid);
  }
  LocalProviderLanguageCapability capability;
  capability.mode = mode->get<std::string>();
  capability.source = source->get<std::string>();
  // Only mode "list" needs an item, since resolve would otherwise refuse every language there;
  // "all" and "unknown" may come with none.
  if (items->size() > MAX_LANGUAGE_ITEMS || (capability.mode == "list" && items->empty())) {
    fail(LOCAL_CAPABILITY_MISMATCH, kItemsCount);
  }
  std::set<std::string> seen;
  for (const Json& element : *items) capability.items.push_back(validate_item(element, seen));
  return capability;
}

LocalProviderLanguageCapability parse_advertised_language_capability(const Json* raw,
                                                                     const std::vector<std::string>& secrets) {
  if (!raw || raw->is_null()) {
    LocalProviderLanguageCapability unknown;
    unknown.source = "advertised";
    return unknown;
  }
  if (!raw->is_object() || !only_keys(*raw, {"mode", "source", "items"})) fail(LOCAL_RESPONSE_INVALID, kAdvertisedInvalid);
  const Json* items = json_member(*raw, "items");
  if (!items || !items->is_array()) fail(LOCAL_RESPONSE_INVALID, kAdvertisedInvalid);
  Json normalised = Json::array();
  for (const Json& element : *items) {
    if (!element.is_object() || !only_keys(element, {"language", "request_value", "requestValue", "label"})) {
      fail(LOCAL_RESPONSE_INVALID, kAdvertisedItemInvalid);
    }
    const Json* camel = json_member(element, "requestValue");
    const Json* snake = json_member(element, "request_value");
    // Giving both spellings is refused even when the values agree, so no order of precedence is
    // needed.
    if (camel && snake) fail(LOCAL_RESPONSE_INVALID, kAdvertisedConflict);
    Json item = Json::object();
    const Json* language = json_member(element, "language");
    item["language"] = language ? *language : Json();
    item["request_value"] = camel ? *camel : (snake ? *snake : Json());
    if (const Json* label = json_member(element, "label")) item["label"] = *label;
    normalised.push_back(std::move(item));
  }
  const Json* mode = json_member(*raw, "mode");
  // The service may send a "source" key, but its value is ignored.
  Json declaration = {{"mode", mode ? *mode : Json()}, {"source", "advertised"}, {"items", std::move(normalised)}};
  LocalProviderLanguageCapability capability;
  try {
    capability = validate_language_capability(&declaration);
  } catch (const LocalProviderError&) {
    // The validator reports LOCAL_CAPABILITY_MISMATCH; wrapping changes that to the code for a bad
    // reply and keeps the precise error nested.
    std::throw_with_nested(LocalProviderError(LOCAL_RESPONSE_INVALID, kAdvertisedInvalid));
  }
  if (capability_contains_secret(capability, secrets)) fail(LOCAL_RESPONSE_INVALID, kAdvertisedSecret);
  return capability;
}

bool capability_contains_secret(const LocalProviderLanguageCapability& capability,
                                const std::vector<std::string>& secrets) {
  for (const auto& item : capability.items) {
    for (const auto& secret : secrets) {
      // find("") succeeds at position 0, so an empty secret would match every item.
      if (secret.empty()) continue;
      if (item.language.find(secret) != std::string::npos || item.request_value.find(secret) != std::string::npos ||
          item.label.find(secret) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Tries a declared language regardless of case first, then a declared request value exactly as
// written. With the item {"Chinese", "zh"}, "chinese" gives "zh" by the first loop and "zh" gives
// "zh" by the second, while "ZH" matches neither and is refused in mode "list".
std::string LocalProviderLanguageCapability::resolve(std::string_view raw_language,
                                                     const LanguageFallback& fallback) const {
  const std::string language = text::strip(raw_language);
  if (text::utf8_length(language) > kMaxLanguageChars || has_control_char(language)) {
    fail(LOCAL_CAPABILITY_MISMATCH, "当前任务的语言标识格式无效。");
  }
  const std::string folded = text::casefold(language);
  for (const auto& item : items) {
    if (text::casefold(item.language) == folded) return item.request_value;
  }
  for (const auto& item : items) {
    if (item.request_value == language) return language;
  }
  if (mode == "list") {
    fail(LOCAL_LANGUAGE_UNSUPPORTED,
         "当前本地配置未声明支持“" + (language.empty() ? std::string("（空）") : language) + "”，请检查语言映射。");
  }
  if (fallback) return fallback(language);
  return language;
}

Json LocalProviderLanguageCapability::to_json() const {
  Json list = Json::array();
  for (const auto& item : items) {
    Json entry = {{"language", item.language}, {"request_value", item.request_value}};
    // An empty label is left out because the validator refuses one that is present but empty; only
    // a missing or null label counts as none.
    if (!item.label.empty()) entry["label"] = item.label;
    list.push_back(std::move(entry));
  }
  return Json{{"mode", mode}, {"source", source}, {"items", std::move(list)}};
}

}  // namespace tvl::providers::local
