// Signed envelopes: a key id, a document as unpadded base64url text and an
// Ed25519 signature over the document's purpose and bytes. Also the watermark
// that orders accepted documents, and the stored record of an accepted one
// (the whole of "policy.json" and of "release-index.json").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"

namespace kestrune {

// The purpose signed in front of each kind of document, so a signature made
// for one kind never verifies as the other.
inline constexpr std::string_view kPolicyDomain = "v2board-client-policy-v1";
inline constexpr std::string_view kReleaseDomain = "v2board-client-release-v1";

// Cap of an envelope text and of the document inside it.
inline constexpr size_t kEnvelopeMaxBytes = 262144;

struct Envelope {
  std::string KeyID;
  std::string Payload;    // base64url, no padding
  std::string Signature;  // base64url, no padding

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("keyId", &Envelope::KeyID),
        jsonField("payload", &Envelope::Payload),
        jsonField("signature", &Envelope::Signature),
    };
  }
  // POLICY_INVALID for anything but the form above.
  Status Validate() const;
  bool operator==(const Envelope&) const = default;
};

struct Watermark {
  int64_t Version = 0;
  std::string Hash;  // lower-case hex SHA-256 of the document bytes

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("version", &Watermark::Version),
        jsonField("hash", &Watermark::Hash),
    };
  }
  bool operator==(const Watermark&) const = default;
};

struct PolicyRecord {
  std::string Envelope;  // the envelope text exactly as received
  kestrune::Watermark Watermark;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("envelope", &PolicyRecord::Envelope),
        jsonField("watermark", &PolicyRecord::Watermark),
    };
  }
  bool operator==(const PolicyRecord&) const = default;
};

struct VerifiedEnvelope {
  std::string Payload;  // the document bytes: valid UTF-8 and strict JSON
  std::string Hash;     // lower-case hex SHA-256 of Payload
};

// Reads and checks an envelope against the keys of one document kind. Every
// failure carries `code` (the document kind's own), wrapped in the check that
// refused it ("the signature does not verify ...") for the logs.
[[nodiscard]] Result<VerifiedEnvelope> VerifyEnvelope(std::string_view text,
                                                      const std::map<std::string, std::string>& keys,
                                                      std::string_view domain,
                                                      std::string_view code = kPolicyInvalid);

// Whether `next` may follow `previous`: the unchanged flag, or `code` for a
// lower version or a different document under the same version, saying
// which, with `number` naming what the version is ("version", "sequence").
[[nodiscard]] Result<bool> CheckWatermark(const std::optional<Watermark>& previous, const Watermark& next,
                                          std::string_view code = kPolicyInvalid,
                                          std::string_view number = "version");

// A refusal with the document kind's code and, for the logs, the check that
// refused it: Text() reads "<cause>: <the code's message>".
Error RefusedBecause(std::string_view code, std::string cause);

// Whether `next` may be taken over a rollback floor: no floor, a higher
// version, or the very document the floor was taken from.
bool AboveFloor(const std::optional<Watermark>& floor, const Watermark& next);

// The record earlier builds kept a rollback floor in ("policy-floor.json",
// "release-index-floor.json"): a bare watermark. Nothing signs it, so only its
// version counts, across the upgrade (earlier_floor.h); floors are now kept as
// whole envelopes (floor.h).
inline constexpr size_t kFloorRecordMaxBytes = 4096;

struct RollbackFloor {
  int64_t Version = 0;
  std::string Hash;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("version", &RollbackFloor::Version),
        jsonField("hash", &RollbackFloor::Hash),
    };
  }
  // STORAGE_FAILED unless a verified document could have it: a version from
  // 1 to 2^53-1 and a lower-case hex SHA-256.
  Status Validate() const;
  kestrune::Watermark Watermark() const { return {Version, Hash}; }
  bool operator==(const RollbackFloor&) const = default;
};

// A signed document's time text in milliseconds since the Unix epoch, cut to
// the millisecond; nullopt when it does not parse.
std::optional<int64_t> signedTime(std::string_view text);

// The lower-case hex SHA-256 of the bytes; nullopt only when OpenSSL fails.
std::optional<std::string> sha256Hex(std::string_view bytes);

// Strict unpadded base64url: only A-Z a-z 0-9 "-" "_", no "=", no length that
// leaves a lone character, and the unused bits of the last character zero.
std::optional<std::string> decodeBase64URL(std::string_view text);
// Plain unpadded base64url, as a token's claims are written: the same
// alphabet and lengths, but the unused bits of the last character are ignored.
std::optional<std::string> decodeBase64URLLenient(std::string_view text);
// RFC 4648 section 5, without padding: what decodeBase64URL reads back.
std::string encodeBase64URL(std::string_view bytes);

// Ok when the text is one PEM block of type "PUBLIC KEY", followed by nothing
// but white space, holding an Ed25519 SubjectPublicKeyInfo; INVALID_INPUT
// otherwise.
[[nodiscard]] Status checkEd25519PublicKeyPEM(std::string_view pem);

// The 32 raw bytes of the Ed25519 key in the text's first PEM block (any text
// around the block is ignored; the block must hold an Ed25519
// SubjectPublicKeyInfo in DER), or nullopt.
std::optional<std::string> ed25519KeyOfFirstPEMBlock(std::string_view pem);

// Plain Ed25519 (no context, no prehash) of a message under a 32-byte raw key.
bool verifyEd25519Raw(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace kestrune
