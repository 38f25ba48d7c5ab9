#include "core/schema.h"

#include "core/validation.h"

namespace kestrune {

Status Preferences::Validate() const {
  if (!oneOf(Mode, {"rule", "global"})) return Fail(kInvalidInput);
  if (!nullableCheck(NodeID, [](const std::string& id) { return boundedText(id, 1, 256); })) {
    return Fail(kInvalidInput);
  }
  if (!oneOf(CloseBehavior, {"tray", "ask"})) return Fail(kInvalidInput);
  return invalidUnless(oneOf(Theme, {"light", "dark", "system"}));
}

}  // namespace kestrune
