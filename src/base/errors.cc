/*
 * Builds error values and searches the tree of causes they hold. TextError carries just a message,
 * WrapError adds causes, and Wrapped chooses between the two. Walk visits the tree depth first,
 * and Is uses it to look for one exact value.
 */
#include "base/errors.h"

#include <functional>

namespace tarnwell::errors {
namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorBase {
 public:
  WrapError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

Error New(std::string text) { return MakeError<TextError>(std::move(text)); }

Error Wrapped(std::string text, std::vector<Error> causes) {
  // Empty causes are dropped, since an empty one in front would make Unwrap report no cause
  // although a real one follows.
  std::erase_if(causes, [](const Error& e) { return !e; });
  if (causes.empty()) return New(std::move(text));
  return MakeError<WrapError>(std::move(text), std::move(causes));
}

Error Unwrap(const Error& err) {
  if (!err) return {};
  auto causes = err.get()->Unwrap();
  return causes.empty() ? Error() : causes.front();
}

bool Walk(const Error& err, const std::function<bool(const Error&)>& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& cause : err.get()->Unwrap()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches just an empty err. Walk does not visit empty errors, so it could not
  // answer this case.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; });
}

}  // namespace tarnwell::errors
