/*
 * Decodes a command message. ParseCommand hands the bytes and a size limit to DecodeStrict, and
 * Command::DecodeTree forwards to decodeCommand. That function checks that the type member names a
 * known command, decodes the whole object again into the exact member set for types with
 * arguments, validates each value and copies it into a fresh Command. Types without arguments must
 * carry only the type member. out is assigned only after every check has passed, so a failure
 * leaves it untouched.
 */
#include "core/foundation/command.h"

#include <array>

#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// These are the commands accepted with no member besides type; IsCommandType accepts these and the
// five types that take arguments.
constexpr std::array<std::string_view, 13> kNoArgumentTypes = {
    "sync",         "state",         "logout",         "repair",         "connect",
    "disconnect",   "diagnostics",   "check-update",   "pause-update",   "cancel-update",
    "install-update", "renewal-return", "download-update",
};

// The exact member sets of the types that take arguments.
struct LoginArgs {
  std::string Type, Email, Password;
  // The whole object is decoded against this set, so "type" must be listed even though its value
  // was already read.
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &LoginArgs::Type), jsonField("email", &LoginArgs::Email),
                      jsonField("password", &LoginArgs::Password)};
  }
};
struct ReportArgs {
  std::string Type, Note;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &ReportArgs::Type), jsonField("note", &ReportArgs::Note)};
  }
};
struct OpenLinkArgs {
  std::string Type, Link;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &OpenLinkArgs::Type), jsonField("link", &OpenLinkArgs::Link)};
  }
};
struct PreferencesArgs {
  std::string Type;
  Preferences Prefs;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &PreferencesArgs::Type),
                      jsonField("preferences", &PreferencesArgs::Prefs)};
  }
};
struct ProbeArgs {
  std::string Type;
  std::vector<std::string> NodeIDs;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &ProbeArgs::Type), jsonField("nodeIds", &ProbeArgs::NodeIDs)};
  }
};

// The object is decoded into a default Args, and any decoding error is passed on unchanged.
template <typename Args>
Result<Args> decodeArgs(const JSONValue& tree) {
  Args args;
  if (Status st = DecodeTree(tree, &args); !st) return std::unexpected(st.error());
  return args;
}

}  // namespace

bool IsCommandType(std::string_view type) {
  for (std::string_view t : kNoArgumentTypes) {
    if (t == type) return true;
  }
  // Each of these five names has its own branch in decodeCommand.
  return oneOf(type, {"login", "report", "open-link", "preferences", "probe-nodes"});
}

// The command rules, applied to the document tree.
Status decodeCommand(const JSONValue& tree, Command& out) {
  if (!tree.IsObject()) return Fail(kInvalidInput);
  std::optional<JSONValue> typeNode = tree.Find("type");
  // A missing type or a non-string type is rejected before any other member is looked at.
  if (!typeNode || !typeNode->IsString()) return Fail(kInvalidInput);
  const std::string_view type = typeNode->Text();
  if (!IsCommandType(type)) return Fail(kInvalidInput);

  Command cmd;
  cmd.Type = std::string(type);
  if (type == "login") {
    auto args = decodeArgs<LoginArgs>(tree);
    if (!args) return std::unexpected(args.error());
    // The email must pass validEmail, and the password must be non-empty with an upper bound of
    // 1024.
    if (!validEmail(args->Email) || !boundedText(args->Password, 1, 1024)) return Fail(kInvalidInput);
    cmd.Email = std::move(args->Email);
    cmd.Password = std::move(args->Password);
  } else if (type == "report") {
    auto args = decodeArgs<ReportArgs>(tree);
    if (!args) return std::unexpected(args.error());
    // The note may be empty, up to a bound of 500.
    if (!boundedText(args->Note, 0, 500)) return Fail(kInvalidInput);
    cmd.Note = std::move(args->Note);
  } else if (type == "open-link") {
    auto args = decodeArgs<OpenLinkArgs>(tree);
    if (!args) return std::unexpected(args.error());
    // Only these three link names are accepted; any other value is rejected.
    if (!oneOf(args->Link, {"website", "renew", "help"})) return Fail(kInvalidInput);
    cmd.Link = std::move(args->Link);
  } else if (type == "preferences") {
    auto args = decodeArgs<PreferencesArgs>(tree);
    if (!args) return std::unexpected(args.error());
    // The preferences are checked only by their own decoding in decodeArgs.
    cmd.Preferences = std::move(args->Prefs);
  } else if (type == "probe-nodes") {
    auto args = decodeArgs<ProbeArgs>(tree);
    if (!args) return std::unexpected(args.error());
    // A probe needs 1 to 64 node ids, and each id must be non-empty, up to a bound of 256.
    if (!inRange<size_t>(args->NodeIDs.size(), 1, 64)) return Fail(kInvalidInput);
    for (const std::string& id : args->NodeIDs) {
      if (!boundedText(id, 1, 256)) return Fail(kInvalidInput);
    }
    cmd.NodeIDs = std::move(args->NodeIDs);
  } else if (tree.Size() != 1) {
    return Fail(kInvalidInput);  // a type without arguments takes no other member
  }
  out = std::move(cmd);
  return Ok();
}

Status Command::DecodeTree(const JSONValue& tree, Command& out) { return decodeCommand(tree, out); }

Result<Command> ParseCommand(std::string_view bytes) {
  Command cmd;
  // kCommandMaxBytes bounds the input before any tree is built from it.
  if (Status st = DecodeStrict(bytes, &cmd, kCommandMaxBytes); !st) {
    return std::unexpected(st.error());
  }
  return cmd;
}

}  // namespace kestrune
