#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "desired/records.hpp"

// Taking over an installation of the legacy product when its launcher starts this program in
// the place of its runtime ("<legacy root>/versions/<version>/ulmex-qelt-runtime").
namespace qelt_core::lifecycle {

// The legacy root when `executable` is a legacy runtime: named "ulmex-qelt-runtime" in a
// directory under "versions", beside a regular file "ulmex-qelt" and an entry "current".
std::optional<std::filesystem::path> legacy_root_of(const std::filesystem::path& executable);

// One step of the previous-version search: the entry's name, unless it can't be read, isn't
// UTF-8 or is this program's own version.
std::optional<std::string> read_previous_version(const std::filesystem::directory_entry& entry,
                                                 const std::error_code& error);
// The first qualifying name under "versions" in listing order, else "unknown".
std::string previous_version_text(const std::filesystem::path& versions_dir);

// The migration record as it is stored: {"at":…,"device_id":…,"from_version":…}, compact.
std::string migration_record_text(std::uint64_t at, const std::string& device_id, const std::string& from_version);
// Writes the record to previous/migrated-from.json (a failure is passed over).
void write_migrated_from(const std::filesystem::path& data_root, const std::string& from_version,
                         const std::string& device_id);

// Installed pipelines that will run: classifiers always, the others when they are served.
std::uint32_t count_served_pipelines(const std::vector<desired::PipelineEntry>& pipelines);

enum class MigrationOutcome { NotLegacy, AlreadyMigrated, Migrated, Failed };

struct MigrationOptions {
    bool headless = false;
    // The running executable; none: /proc/self/exe.
    std::optional<std::filesystem::path> executable;
};

// The migration without ending the process, for the program entry and for tests. Failures
// are logged ("legacy migration failed; staying under the launcher") and give Failed.
MigrationOutcome migrate_legacy_install_outcome(const MigrationOptions& options);

// Returns when this is no legacy runtime or the migration failed; ends the process with
// status 0 when the data root is migrated (now or before), so the user service takes over.
void migrate_legacy_install(bool headless);

}  // namespace qelt_core::lifecycle
