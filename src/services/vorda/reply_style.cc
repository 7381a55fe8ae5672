/*
 * Words the errors for reply values of the wrong JSON type: Fail chooses the sentence by where the
 * value sits, and WantText names the type expected there.
 */
#include "services/vorda/reply_style.h"

#include "base/errors.h"

namespace tarnwell::vorda {

using jsoncodec::Want;

const char* VordaStyle::WantText(Want want) {
  switch (want) {
    case Want::kInt32:
    case Want::kInt64:
      return "an integer";
    case Want::kList:
      return "a list";
    case Want::kRecord:
    case Want::kMap:
      return "an object";
    case Want::kBool:
      return "a boolean";
    case Want::kDouble:
      return "a number";
    case Want::kString:
    case Want::kBytes:
      // Leaves the switch for the shared return below, which also covers a value outside the enum.
      break;
  }
  return "a text";
}

Error VordaStyle::Fail(const jsoncodec::Where& at, Want want, jsoncodec::Kind,
                       const jsoncodec::Number*, const Error*) {
  if (at.Top()) return errors::New("json: the reply is not an object");
  // A list item has no key of its own, so the message names the list through its parent.
  if (at.index != jsoncodec::Where::npos) {
    return errors::Errorf("json: an item of %q is not %s", at.parent->key, WantText(want));
  }
  return errors::Errorf("json: %q is not %s", at.key, WantText(want));
}

}  // namespace tarnwell::vorda
