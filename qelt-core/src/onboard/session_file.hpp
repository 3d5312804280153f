#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "foundation/error.hpp"
#include "json/value.hpp"
#include "session/session_record.hpp"

// The device's enrolment on disk: session.json under the data root, and the reader of the
// session documents that enrolment replies, agent-configuration updates and imports carry.
namespace qelt_core::onboard {

// None when there is no session.json; "unsupported session schema: N" for another schema.
// A top-level device name of an older file moves into the identity.
Result<std::optional<session::Session>> load_session(const std::filesystem::path& data_root);

// Writes the session as indented JSON through the atomic writer, durably, mode 0600 when
// `owner_only`; on failure the previous file stays as it was.
Status save_session_file(const std::filesystem::path& path, const session::Session& session, bool owner_only);

// save_session_file of session.json under the data root, owner-only.
Status save_session(const std::filesystem::path& data_root, const session::Session& session);

// Deletes session.json; a missing file is success.
Status remove_session(const std::filesystem::path& data_root);

// Schema 3, no route templates, no top-level device name, made now.
session::Session new_session(session::Identity identity, session::TransportConfig transport);

// Reads a session document of the current shape (schema_version 3) or of the earlier agent
// generation (version "2.1").
Result<session::Session> parse_session_value(const json::Value& document);

// The identity of either shape.
Result<session::Identity> parse_identity(const json::Value& document);

// A session document read from a file, or from the session_*.json of a directory whose name
// sorts last.
Result<session::Session> import_legacy_session(const std::filesystem::path& path);
// The same, with the parsed document that the session came from (a legacy configuration also
// carries the pipelines that the migration takes over).
Result<std::pair<session::Session, json::Value>> import_legacy_session_document(const std::filesystem::path& path);
inline Result<session::Session> import_session_file(const std::filesystem::path& path) { return import_legacy_session(path); }

}  // namespace qelt_core::onboard
