// Reader of INI files in git-config syntax, filling a record through a schema of its fields.
//
// Syntax: "[Section]" headers; one "name = value" per line; ";" or "#" starts a comment outside
// quotes; a value may hold double-quoted parts and the escapes \" \\ \n \t \b, and a backslash at
// the end of a line continues the value on the next one. Section and key names match the schema
// without regard to case. A key bound to a list takes one element per repetition (an empty value
// empties the list); a bare name without "=" sets a boolean to true. A section or key the schema
// lacks, or a value that does not parse for its field, fails the whole read with the line number.
// Error texts name the file, the line, the section and the key, never a value (configuration
// files hold secrets); a name the schema lacks is shown only when the line reads as a key.
//
// A Schema holds raw pointers into the record it was made for; the record must outlive it. Reading
// writes the record from the calling thread only; atomic fields are stored atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_value.h"

namespace tarnwell::agent::ini {

class Schema {
 public:
  using Target = std::variant<std::string*, int64_t*, int32_t*, std::atomic<int64_t>*, bool*,
                              std::vector<std::string>*>;

  struct FieldDef {
    std::string name;
    Target target;
  };

  class Section {
   public:
    explicit Section(std::string name) : name_(std::move(name)) {}
    // Binds key `name` of this section to the member it fills.
    Section& Field(std::string name, Target target) {
      fields_.push_back({std::move(name), target});
      return *this;
    }
    const std::string& name() const { return name_; }
    const FieldDef* Find(std::string_view name) const;

   private:
    std::string name_;
    std::vector<FieldDef> fields_;
  };

  // Adds a section; the reference stays valid until the next Add.
  Section& Add(std::string name) { return sections_.emplace_back(std::move(name)); }
  const Section* Find(std::string_view name) const;

 private:
  std::vector<Section> sections_;
};

// Parses `text` into the record behind `schema`. `source` names the text in error messages
// (usually the file's path). On failure the record may be partly written.
Error Read(std::string_view text, const Schema& schema, std::string_view source);

// Reads the file at `path` and parses it as Read does.
Error ReadFile(const std::string& path, const Schema& schema);

}  // namespace tarnwell::agent::ini
