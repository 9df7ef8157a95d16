#pragma once
// The requests of the translation actions as typed records. The dispatcher
// decodes the request text into them (main/translation_request.hpp); the
// drivers of translation_jobs.hpp read only these fields.
//
// A field that the driver reads late keeps its decode failure: the stored
// error is raised when the driver reaches the field, so a request answers the
// same first error whatever follows it. Records are plain values, copied
// freely; the stored errors are shared, never changed.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/decoded.hpp"
#include "platform/pyjson.hpp"

namespace tvl::translation {

// One entry of the cue list to translate.
struct TranslationCue {
  // The cue as given; the answer returns it with its "text" replaced.
  Json fields = Json::object();
  std::string text;          // the text form of "text", "" when absent
  bool has_budget = false;   // "max_chars" is present and non-empty
  // "max_chars" as a whole number (0 when empty or absent); none when it
  // does not convert.
  std::optional<long long> budget = 0;
  // Set when the entry is not an object: the error raised when the driver
  // reads its text.
  std::exception_ptr error;
};

// Request of "translate".
struct TranslateRequest {
  enum class Kind {
    kText,     // one text to translate (no JSON, or a value that is not a list)
    kNoCues,   // a document without any cue-list value: nothing to translate
    kCueList,  // a cue list
  };
  Kind kind = Kind::kText;
  std::string text;                  // kText
  std::vector<TranslationCue> cues;  // kCueList
  std::string brief;                 // "context_summary" / "background_summary", trimmed
};

// A "max_chars" value of a line to shorten, read in the two ways the
// compression uses: `whole` (integers, numbers truncated toward zero,
// whole-number texts, anything else 0) and exact() (the integer conversion,
// or its error). An empty value is 0 both ways.
class CharBudget {
 public:
  CharBudget() = default;
  CharBudget(long long value) : given_(value != 0), whole_(value), exact_(value) {}  // NOLINT: a plain number
  CharBudget(long long whole, Decoded<long long> exact) : given_(true), whole_(whole), exact_(std::move(exact)) {}

  bool given() const { return given_; }
  long long whole() const { return whole_; }
  // The integer conversion; throws its error when the value does not convert.
  long long exact() const { return exact_.get(); }

 private:
  bool given_ = false;
  long long whole_ = 0;
  Decoded<long long> exact_{0};
};

// A line to shorten.
struct CompressionWork {
  std::string src;      // the source line ("src", else "source"), "" when empty
  std::string current;  // the current translation ("current", else "text")
  CharBudget max_chars;
};

// One kept entry of a compression request: the head of its answer entry
// {"index", "cue_id", "expected_text"} and its work item.
struct CompressionEntry {
  Json identity = Json::object();
  CompressionWork work;
};

// Request of "compress_translation".
struct CompressRequest {
  std::exception_ptr error;               // the request text is not a JSON document
  std::vector<CompressionEntry> entries;  // the entries with a non-blank current text
  std::string brief;                      // "context_summary", trimmed
};

// Request of "build_translation_context": the text form of every item.
struct ContextRequest {
  std::vector<std::string> texts;
};

}  // namespace tvl::translation
