// Time texts of signed documents and stored records, read into the
// milliseconds the logic works in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

// Milliseconds since the Unix epoch of a text that passes validUTC: any
// fraction length, "Z" or a numeric offset. The fraction is cut after the
// millisecond, so the result is the instant rounded down (also before 1970).
// nullopt for any other text.
std::optional<int64_t> ParseRFC3339Ms(std::string_view text);

}  // namespace kestrune
