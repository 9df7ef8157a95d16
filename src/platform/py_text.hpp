#pragma once
// Text forms of decoded JSON values as the original program printed them:
// Python's str() of a value ({'a': [1, 2.5, True, None]}) and the text form
// of a value where text is expected (a text as it is, anything else as its
// str()). Never throws.
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::pytext {

// Python repr() of the decoded value (str() of a dict or list is the same).
std::string repr(const Json& value);

// str(value): a text as it is, every other value as repr().
std::string str(const Json& value);

// The text form of a value where a text is expected, as the front end's
// documents are read: like str() for texts, null, booleans and numbers, but
// a list or dict is its JSON text (pyjson::dumps: {"a": [1, true]}), not as
// Python prints it.
std::string text_form(const Json& value);

}  // namespace tvl::pytext
