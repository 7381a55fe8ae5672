// How the package reads the file platform's JSON replies on the record codec: keys matched
// exactly, a missing or null key leaving its field as it is, and the error texts the package has
// always given ("json: \"<key>\" is not an integer", "json: an item of \"<list>\" is not ..."),
// which callers put into their log lines; of two members of one key the later wins, a null one
// too, and nesting is not limited. A reply's record type brings its field list through
// fields(v, record) found by lookup. Internal to services/vorda. Pure functions, safe from any
// thread.
#pragma once

#include <limits>

#include "base/error_value.h"
#include "base/json_codec.h"

namespace tarnwell::vorda {

struct VordaStyle : jsoncodec::DefaultStyle {
  static constexpr bool kNullResets = true;
  // Replies are capped in size by their readers, not in depth.
  static constexpr int kMaxDepth = std::numeric_limits<int>::max();

  template <class V, class R>
  static auto Fields(V& v, R& r) -> decltype(fields(v, r)) {
    return fields(v, r);
  }
  // An item of a list reads "an item of \"<list>\" is not ..."; the top "the reply is not an
  // object".
  static Error Fail(const jsoncodec::Where& at, jsoncodec::Want want, jsoncodec::Kind,
                    const jsoncodec::Number*, const Error*);
  // "an integer", "a text", "a list", "an object".
  static const char* WantText(jsoncodec::Want want);
};

}  // namespace tarnwell::vorda
